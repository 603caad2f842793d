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

enum class ExchangeError { WriteFailed, ReadFailed, TooLarge, Cancelled };

bool make_nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Writes `data` to `input` (closing it once all is written) while reading `output` to its end,
// both at once: a backend that answers while it still reads never waits on us, nor we on it.
// Gives up when `cancel` becomes readable.
std::expected<std::string, ExchangeError> exchange(
    shell::UniqueFd& input, int output, std::string_view data, int cancel)
{
    constexpr std::size_t chunk = std::size_t(64) * 1024;
    if (input && data.empty())
        input.reset();
    if ((input && !make_nonblocking(input.get())) || !make_nonblocking(output))
        return std::unexpected(ExchangeError::ReadFailed);
    const QuietSigpipe quiet;
    std::string answer;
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
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(ExchangeError::ReadFailed);
        }
        if (cancel_at < 3 && fds[cancel_at].revents)
            return std::unexpected(ExchangeError::Cancelled);
        if (in_at < 3 && fds[in_at].revents) {
            ssize_t n = ::write(input.get(), data.data(), std::min(data.size(), chunk));
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return std::unexpected(ExchangeError::WriteFailed);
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
    return answer;
}

// Collects the child's exit, unless the group of running actions is closed meanwhile.
std::expected<int, int> wait_unless_closed(Child& child, int cancel)
{
    if (child.pidfd() >= 0 && cancel >= 0) {
        pollfd fds[2] = { { child.pidfd(), POLLIN, 0 }, { cancel, POLLIN, 0 } };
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
    auto answer_text = exchange(input->write, output->read.get(), text, cancel);
    if (!answer_text) {
        switch (answer_text.error()) {
        case ExchangeError::WriteFailed:
            return std::unexpected(not_transferred);
        case ExchangeError::TooLarge:
            return std::unexpected(invalid_answer);
        case ExchangeError::ReadFailed:
        case ExchangeError::Cancelled:
            break;
        }
        return std::unexpected(check_failed);
    }
    output->read.reset();
    auto status = wait_unless_closed(child, cancel);
    if (!status)
        return std::unexpected(check_failed);

    auto answer = parse_answer(*answer_text);
    if (!answer)
        return std::unexpected(invalid_answer);
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        return std::move(*answer);
    if (answer->is_object()) {
        auto error = answer->find("error");
        if (error != answer->end() && error->is_string())
            return std::unexpected(error->get<std::string>());
    }
    return std::unexpected(check_failed);
}

}  // namespace vorblin::backend
