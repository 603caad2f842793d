#include "backend/action.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace vorblin::backend {

namespace {

const std::string no_app_path = "App-Pfad nicht verfügbar";
const std::string no_app_dir = "App-Pfad fehlt";
const std::string not_started = "Python-Backend konnte nicht gestartet werden. Siehe Desktop-README.";
const std::string not_transferred = "Einstellungen konnten nicht übertragen werden";
const std::string check_failed = "Backend-Prüfung fehlgeschlagen";
const std::string invalid_answer = "Backend hat keine gültige Antwort geliefert";

enum class ReadError { Failed, TooLarge };

std::expected<std::string, ReadError> read_to_end(int fd)
{
    constexpr std::size_t chunk = std::size_t(64) * 1024;
    std::string data;
    for (;;) {
        const std::size_t used = data.size();
        data.resize(used + chunk);
        ssize_t n = ::read(fd, data.data() + used, chunk);
        if (n < 0) {
            data.resize(used);
            if (errno == EINTR)
                continue;
            return std::unexpected(ReadError::Failed);
        }
        data.resize(used + static_cast<std::size_t>(n));
        if (n == 0)
            return data;
        if (data.size() > max_answer_bytes)
            return std::unexpected(ReadError::TooLarge);
    }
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
    if (output.find('\0') != std::string_view::npos || !depth_within(output, max_answer_depth))
        return std::nullopt;
    Json value = Json::parse(output.begin(), output.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

JsonResult run_action(shell::App& app, std::string_view action, std::optional<Json> payload)
{
    const Desktop& state = desktop(app);
    auto cmd = command(app);
    if (!cmd)
        return std::unexpected(cmd.error());
    cmd->args = { std::string(action), "--data-dir", state.data_dir.string() };

    auto input = make_pipe();
    auto output = make_pipe();
    if (!input || !output)
        return std::unexpected(not_started);
    cmd->stdin_fd = input->read.get();
    cmd->stdout_fd = output->write.get();
    cmd->stderr_fd = null_device;
    auto child = spawn(*cmd);
    // The child's ends must go at once: our copy of the output's write end would keep the
    // read below from ever seeing the end of the output.
    input->read.reset();
    output->write.reset();
    if (!child)
        return std::unexpected(not_started);

    // On an early return the child is dropped: our pipe ends close, it sees the end of its
    // input (or a broken output pipe), and a background waiter collects it when it ends.
    if (payload) {
        std::string text;
        try {
            text = payload->dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (const Json::type_error&) {
            // A string that is not valid UTF-8 cannot be written as JSON.
            return std::unexpected(not_transferred);
        }
        if (write_all(input->write.get(), text) != 0)
            return std::unexpected(not_transferred);
    }
    input->write.reset();

    auto answer_text = read_to_end(output->read.get());
    if (!answer_text)
        return std::unexpected(answer_text.error() == ReadError::TooLarge ? invalid_answer : check_failed);
    output->read.reset();
    auto status = child->wait();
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
