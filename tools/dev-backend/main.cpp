// The development vorblin-backend. The shell runs it for every settings action and as its local
// server; this stand-in keeps the same contract so that the shell can be run and tested without
// the real backend program.
//
//   vorblin-backend read|test|save --data-dir DIR      (JSON on stdin, one JSON text on stdout)
//   vorblin-backend serve --data-dir DIR --port N --parent-pid PID

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks.hpp"
#include "serve.hpp"
#include "settings.hpp"
#include "shell/expected.hpp"
#include "shell/io.hpp"

namespace {

using namespace vorblin::devbackend;
namespace io = vorblin::shell::io;

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// Exactly one JSON text on stdout, for success and failure alike: the shell parses nothing else.
int answer(const JsonResult& result, int failure_status = exit_failure)
{
    Json out = result ? *result : Json { { "error", result.error() } };
    std::string text = out.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    bool written
        = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    // A success that the shell never hears of is no success.
    if (!written)
        return result ? exit_failure : failure_status;
    return result ? 0 : failure_status;
}

std::expected<std::string, std::string> read_stdin()
{
    auto text = io::read_all(STDIN_FILENO, io::no_limit);
    if (text)
        return std::move(*text);
    // Without a standard input (closed by whoever started us) there is simply nothing to read.
    if (errno == EBADF)
        return std::string();
    return std::unexpected("Die Einstellungen können nicht von der Standardeingabe gelesen werden.");
}

std::expected<Json, std::string> read_record()
{
    const std::string text = VORBLIN_TRY(read_stdin());
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return std::unexpected("Es wurden keine Einstellungen übergeben.");
    Json record = Json::parse(text, nullptr, false);
    if (record.is_discarded())
        return std::unexpected("Die übergebenen Einstellungen sind kein gültiges JSON.");
    return record;
}

// Whether the record asks for the stored password: then the stored settings must be readable.
bool keeps_stored_password(const Json& record)
{
    if (!record.is_object())
        return false;
    auto mysql = record.find("mysql");
    if (mysql == record.end() || !mysql->is_object())
        return mysql == record.end() || mysql->is_null();
    auto keep = mysql->find("keep_password");
    auto password = mysql->find("password");
    bool empty_password = password == mysql->end() || password->is_null()
        || (password->is_string() && password->get<std::string>().empty());
    return keep != mysql->end() && keep->is_boolean() && keep->get<bool>() && empty_password;
}

// The record merged over the stored settings. Unreadable stored settings do not block a new
// save that replaces everything in them, which is how the user repairs a damaged file.
std::expected<Settings, std::string> merged_settings(
    const std::filesystem::path& data_dir, const Json& record)
{
    auto stored = load_settings(data_dir);
    if (!stored && keeps_stored_password(record))
        return std::unexpected(stored.error());
    return settings_from_record(record, stored ? *stored : Settings {});
}

JsonResult action_read(const std::filesystem::path& data_dir)
{
    const Settings settings = VORBLIN_TRY(load_settings(data_dir));
    return read_answer(settings, data_dir);
}

JsonResult action_test(const std::filesystem::path& data_dir)
{
    const Json record = VORBLIN_TRY(read_record());
    const Settings settings = VORBLIN_TRY(merged_settings(data_dir, record));
    return check_settings(settings, data_dir);
}

JsonResult action_save(const std::filesystem::path& data_dir)
{
    const Json record = VORBLIN_TRY(read_record());
    VORBLIN_TRY(ensure_data_dir(data_dir));
    const SettingsLock lock = VORBLIN_TRY(SettingsLock::acquire(data_dir));
    Settings settings = VORBLIN_TRY(merged_settings(data_dir, record));
    settings.configured = true;
    VORBLIN_TRY(store_settings(data_dir, settings));
    return Json { { "ok", true }, { "configured", true } };
}

// The actions of the action form, by name; "serve" is the one other form.
using Action = JsonResult (*)(const std::filesystem::path& data_dir);
constexpr std::pair<std::string_view, Action> actions[] = {
    { "read", action_read },
    { "test", action_test },
    { "save", action_save },
};

Action find_action(std::string_view name)
{
    for (const auto& [known, action] : actions)
        if (known == name)
            return action;
    return nullptr;
}

template <class Int> std::optional<Int> parse_decimal(std::string_view text, Int min, Int max)
{
    Int value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        return std::nullopt;
    return value;
}

struct Arguments {
    std::string action;
    std::map<std::string, std::string, std::less<>> options;
};

std::expected<Arguments, std::string> parse_arguments(const std::vector<std::string_view>& args)
{
    if (args.empty())
        return std::unexpected("Keine Aktion angegeben. Aufruf: vorblin-backend read|test|save "
                               "--data-dir VERZEICHNIS oder vorblin-backend serve --data-dir VERZEICHNIS "
                               "--port PORT --parent-pid PID");
    Arguments parsed;
    parsed.action = args.front();
    bool serve = parsed.action == "serve";
    if (!serve && !find_action(parsed.action))
        return std::unexpected("Unbekannte Aktion " + in_quotes(parsed.action)
            + ". Erlaubt sind „read“, „test“, „save“ und „serve“.");
    for (std::size_t i = 1; i < args.size(); i += 2) {
        std::string_view name = args[i];
        bool known = name == "--data-dir" || (serve && (name == "--port" || name == "--parent-pid"));
        if (!known)
            return std::unexpected("Unbekanntes Argument " + in_quotes(name) + ".");
        if (i + 1 >= args.size())
            return std::unexpected("Dem Argument " + in_quotes(name) + " fehlt sein Wert.");
        if (!parsed.options.emplace(std::string(name), std::string(args[i + 1])).second)
            return std::unexpected("Das Argument " + in_quotes(name) + " ist mehrfach angegeben.");
    }
    std::vector<std::string_view> required { "--data-dir" };
    if (serve)
        required.insert(required.end(), { "--port", "--parent-pid" });
    for (auto name : required) {
        if (!parsed.options.contains(name))
            return std::unexpected("Das Argument " + in_quotes(name) + " fehlt.");
    }
    if (parsed.options.at("--data-dir").empty())
        return std::unexpected("Das Datenverzeichnis darf nicht leer sein.");
    return parsed;
}

int run(const std::vector<std::string_view>& args)
{
    auto parsed = parse_arguments(args);
    if (!parsed)
        return answer(std::unexpected(parsed.error()), exit_usage);
    std::filesystem::path data_dir = parsed->options.at("--data-dir");

    if (parsed->action == "serve") {
        const auto& port_text = parsed->options.at("--port");
        auto port = parse_decimal<int>(port_text, 1, 65535);
        if (!port)
            return answer(std::unexpected("Ungültiger Port " + in_quotes(port_text)
                              + ": erwartet wird eine ganze Zahl von 1 bis 65535."),
                exit_usage);
        const auto& pid_text = parsed->options.at("--parent-pid");
        auto pid = parse_decimal<pid_t>(pid_text, 1, std::numeric_limits<pid_t>::max());
        if (!pid)
            return answer(
                std::unexpected("Ungültige Prozessnummer " + in_quotes(pid_text) + "."), exit_usage);
        return serve(ServeOptions { data_dir, *port, *pid });
    }
    return answer(find_action(parsed->action)(data_dir));
}

}  // namespace

int main(int argc, char** argv)
{
    // A client or a shell that goes while it is answered costs a write error, not the server.
    vorblin::shell::io::ignore_sigpipe();
    try {
        return run(std::vector<std::string_view>(argv + 1, argv + argc));
    } catch (...) {
    }
    // Whatever went wrong, the shell still gets the one JSON answer it waits for; a fixed text,
    // so that answering cannot fail in turn.
    (void)std::fputs("{\"error\":\"Interner Fehler des Vorblin-Backends.\"}\n", stdout);
    (void)std::fflush(stdout);
    return exit_failure;
}
