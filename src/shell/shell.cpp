/*
 * Turns the result of building the application into an exit status, with a message on standard
 * error if the build failed, and words the command bridge's error strings, which depend on their
 * arguments alone.
 */
#include "shell/shell.hpp"

#include <cstdio>

namespace vorblin::shell {

void report_start_failure(std::string_view description)
{
    (void)std::fprintf(stderr, "Vorblin konnte nicht gestartet werden: %.*s\n",
        static_cast<int>(description.size()), description.data());
}

int run(std::expected<Built, std::string> built)
{
    if (!built) {
        report_start_failure(built.error());
        return 1;
    }
    // Reached only with a value present: `->` on a failed result would be undefined.
    if (!built->application)
        return 0;
    return built->application->run();
}

std::string refusal_error(std::string_view command)
{
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_error(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

std::string argument_error(std::string_view command, std::string_view key)
{
    // Command "open" with key "path" gives "invalid args `path` for command `open`: command open
    // missing required key path".
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command "
        + std::string(command) + " missing required key " + std::string(key);
}

std::string arguments_not_object_error(std::string_view command)
{
    return "invalid args for command `" + std::string(command) + "`: the arguments must be a JSON object";
}

std::string arguments_too_deep_error(std::string_view command, int limit)
{
    return "invalid args for command `" + std::string(command) + "`: the arguments are nested deeper than "
        + std::to_string(limit) + " levels";
}

std::string arguments_too_large_error(std::string_view command)
{
    return "Die Argumente des Befehls " + std::string(command) + " sind zu groß";
}

}  // namespace vorblin::shell
