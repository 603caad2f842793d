#include "backend/action.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "shell/expected.hpp"

namespace vorblin::backend {

namespace {

const std::string no_app_path = "App-Pfad nicht verfügbar";
const std::string no_app_dir = "App-Pfad fehlt";
const std::string not_started = "Python-Backend konnte nicht gestartet werden. Siehe Desktop-README.";
const std::string not_transferred = "Einstellungen konnten nicht übertragen werden";
const std::string check_failed = "Backend-Prüfung fehlgeschlagen";
const std::string invalid_answer = "Backend hat keine gültige Antwort geliefert";

enum class ExchangeError { ReadFailed, TooLarge, Cancelled };

// How long a backend that stopped taking its input is given to end its answer and its life:
// one that refuses a record says why and ends at once, and one that lingers is given up on.
constexpr std::chrono::milliseconds refusal_grace(2000);

struct Exchanged {
    std::string output;
    // When the backend stopped taking its input before it had all of it: by then its answer
    // and its exit count, later ones do not.
    std::optional<std::chrono::steady_clock::time_point> refused_until;
    bool output_complete = true;
};

bool make_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes `data` to `input` (closing it once all is written) while reading `output` to its end,
// both at once: a backend that answers while it still reads never waits on us, nor we on it.
// When the backend stops taking its input, its output is still read to the end. Gives up when
// `cancel` becomes readable.
std::expected<Exchanged, ExchangeError> exchange(
    shell::UniqueFd& input, int output, std::string_view data, int cancel)
{
    constexpr std::size_t chunk = std::size_t(64) * 1024;
    if (input && data.empty())
        input.reset();
    if ((input && !make_nonblocking(input.get())) || !make_nonblocking(output))
        return std::unexpected(ExchangeError::ReadFailed);
    std::string answer;
    std::optional<std::chrono::steady_clock::time_point> refused_until;
    bool output_open = true;
    while (output_open || input) {
        pollfd fds[3];
        nfds_t count = 0;
        const nfds_t out_at = output_open ? count++ : 3;
        if (out_at < 3)
            fds[out_at] = { output, POLLIN, 0 };
        const nfds_t in_at = input ? count++ : 3;
        if (in_at < 3)
            fds[in_at] = { input.get(), POLLOUT, 0 };
        const nfds_t cancel_at = cancel >= 0 ? count++ : 3;
        if (cancel_at < 3)
            fds[cancel_at] = { cancel, POLLIN, 0 };
        int timeout = -1;
        if (refused_until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *refused_until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Exchanged { std::move(answer), refused_until, false };
            timeout = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(ExchangeError::ReadFailed);
        }
        if (ready == 0)
            continue;
        if (cancel_at < 3 && fds[cancel_at].revents)
            return std::unexpected(ExchangeError::Cancelled);
        if (in_at < 3 && fds[in_at].revents) {
            ssize_t n = ::write(input.get(), data.data(), std::min(data.size(), chunk));
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                refused_until = std::chrono::steady_clock::now() + refusal_grace;
                data = {};
            }
            if (n > 0)
                data.remove_prefix(static_cast<std::size_t>(n));
            // End of input for the backend.
            if (data.empty())
                input.reset();
        }
        if (out_at < 3 && fds[out_at].revents) {
            const std::size_t used = answer.size();
            answer.resize(used + chunk);
            ssize_t n = ::read(output, answer.data() + used, chunk);
            answer.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n == 0)
                output_open = false;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return std::unexpected(ExchangeError::ReadFailed);
            if (answer.size() > max_answer_bytes)
                return std::unexpected(ExchangeError::TooLarge);
        }
    }
    return Exchanged { std::move(answer), refused_until, true };
}

// Collects the child's exit, unless the group of running actions is closed meanwhile.
std::expected<int, int> wait_unless_closed(Child& child, int cancel)
{
    if (child.exit_descriptor() >= 0 && cancel >= 0) {
        pollfd fds[2] = { { child.exit_descriptor(), POLLIN, 0 }, { cancel, POLLIN, 0 } };
        int r;
        while ((r = ::poll(fds, 2, -1)) < 0 && errno == EINTR) { }
        if (r > 0 && fds[1].revents && !fds[0].revents)
            return std::unexpected(ECANCELED);
    }
    return child.wait();
}

// True when no bracket nesting in `text` goes deeper than `limit`. Exact for every valid JSON
// text; for anything else the parser has the last word anyway.
bool depth_within(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// The message of a backend that failed: its answer's string `error`, even an empty one.
std::optional<std::string> backend_error(
    const std::expected<int, int>& status, const std::optional<Json>& answer)
{
    if (!status || !answer || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) || !answer->is_object())
        return std::nullopt;
    auto error = answer->find("error");
    if (error == answer->end() || !error->is_string())
        return std::nullopt;
    return error->get<std::string>();
}

// The answer for a child's collected `status` and its whole `output`.
JsonResult answer_of(const std::expected<int, int>& status, std::string_view output)
{
    auto answer = parse_answer(output);
    if (!status)
        return std::unexpected(check_failed);
    if (!answer)
        return std::unexpected(invalid_answer);
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        return std::move(*answer);
    if (auto error = backend_error(status, answer))
        return std::unexpected(std::move(*error));
    return std::unexpected(check_failed);
}

}  // namespace

std::expected<ProcessCommand, std::string> command(shell::App& app)
{
    auto executable = app.executable_path();
    if (!executable)
        return std::unexpected(no_app_path);
    std::filesystem::path dir = executable->parent_path();
    if (dir.empty())
        return std::unexpected(no_app_dir);
    ProcessCommand result;
    result.program = dir / "vorblin-backend";
    return result;
}

std::optional<Json> parse_answer(std::string_view output)
{
    // No JSON text holds a raw NUL byte, and the parser would take one for the end of its
    // input and accept whatever follows it.
    // The parser would also skip a byte-order mark at the start; only white space may
    // surround the value.
    if (output.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    if (output.find('\0') != std::string_view::npos || !depth_within(output, max_answer_depth))
        return std::nullopt;
    Json value = Json::parse(output.begin(), output.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

JsonResult run_action(shell::App& app, std::string_view action, std::optional<Json> payload)
{
    Desktop& state = desktop(app);
    ProcessCommand cmd = VORBLIN_TRY(command(app));
    cmd.args = { std::string(action), "--data-dir", state.data_dir.string() };

    auto input = make_pipe();
    auto output = make_pipe();
    if (!input || !output)
        return std::unexpected(not_started);
    cmd.stdin_fd = input->read.get();
    cmd.stdout_fd = output->write.get();
    cmd.stderr_fd = null_device;
    // As a member of the running actions, so that the shell's exit can end it. Once the exit
    // has begun, no action starts.
    auto started = state.actions.spawn(cmd);
    // The child's ends must go at once: our copy of the output's write end would keep the
    // read below from ever seeing the end of the output.
    input->read.reset();
    output->write.reset();
    if (!started)
        return std::unexpected(not_started);
    Child& child = started->child;

    // On an early return the child is dropped: our pipe ends close, it sees the end of its
    // input (or a broken output pipe), and a background waiter collects it when it ends.
    std::string text;
    if (payload) {
        try {
            text = payload->dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const Json::type_error&) {
            // A string that is not valid UTF-8 cannot be written as JSON.
            return std::unexpected(not_transferred);
        }
    } else {
        input->write.reset();
    }

    const int cancel = state.actions.closed_fd();
    auto exchanged = exchange(input->write, output->read.get(), text, cancel);
    if (!exchanged) {
        if (exchanged.error() == ExchangeError::TooLarge)
            return std::unexpected(invalid_answer);
        return std::unexpected(check_failed);
    }
    output->read.reset();
    if (exchanged->refused_until) {
        // A backend that failed says why in its `error`, also when it did so before it had
        // read its whole input: its own word wins over ours once it has answered and ended.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *exchanged->refused_until - std::chrono::steady_clock::now());
        if (exchanged->output_complete && child.wait_exit_for(left)) {
            auto status = child.wait();
            if (auto error = backend_error(status, parse_answer(exchanged->output)))
                return std::unexpected(std::move(*error));
        }
        return std::unexpected(not_transferred);
    }
    return answer_of(wait_unless_closed(child, cancel), exchanged->output);
}

JsonResult collect_action(Child& child, int output, int cancel)
{
    shell::UniqueFd no_input;
    auto exchanged = exchange(no_input, output, {}, cancel);
    if (!exchanged) {
        if (exchanged.error() == ExchangeError::TooLarge)
            return std::unexpected(invalid_answer);
        return std::unexpected(check_failed);
    }
    return answer_of(wait_unless_closed(child, cancel), exchanged->output);
}

}  // namespace vorblin::backend
