#include "main/handoff.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "shell/expected.hpp"
#include "shell/platform.hpp"

namespace vorblin::app {

namespace {

// Only the entry passes it, and only as the first argument.
constexpr std::string_view guard_marker = "--vorblin-instance-guard";

// The same fatal message as the GUI program's; the entry has nothing else to say it with.
void report_failure(const std::string& description)
{
    (void)std::fprintf(stderr, "Vorblin konnte nicht gestartet werden: %s\n", description.c_str());
}

std::optional<int> descriptor(std::string_view text)
{
    int fd = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return fd;
}

}  // namespace

std::vector<std::string> gui_arguments(std::string_view program, const shell::InstanceGuard::Inherited& held)
{
    return { std::string(program), std::string(guard_marker), std::to_string(held.lock_fd),
        std::to_string(held.listen_fd), held.dir.string() };
}

int enter(std::string_view identifier, int argc, char** argv)
{
    std::vector<std::string> args(argv, argv + argc);
    // The GUI program lies beside the real file of the entry, wherever a link to it points from.
    const auto found = platform::executable_path();
    if (!found) {
        report_failure("der Pfad des Programms ist nicht ermittelbar");
        return 1;
    }
    const auto& self = *found;
    const auto gui = self.parent_path() / gui_program_name;
    if (args.empty())
        args.push_back(self.string());

    // Without a guard the GUI program goes on as a plain start: it takes the guard itself and
    // says what is wrong, as always.
    std::vector<std::string> next = args;
    auto guard = shell::InstanceGuard::acquire(identifier);
    if (guard && !guard->primary()) {
        auto launch = shell::current_launch();
        launch.args = args;
        auto handed = guard->hand_over(launch);
        if (handed && *handed == shell::HandOver::Delivered)
            return 0;
        // A running instance that did not take the launch: the GUI program would only try
        // again, wait as long once more and hand the instance the same launch a second time.
        if (!handed) {
            report_failure(handed.error());
            return 1;
        }
        // TookOver: the running instance was on its way out and this launch holds the guard now.
    }
    if (guard && guard->primary()) {
        if (auto held = guard->keep_across_exec())
            next = gui_arguments(args.front(), *held);
    }

    std::vector<char*> pointers;
    pointers.reserve(next.size() + 1);
    for (auto& arg : next)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::execv(gui.c_str(), pointers.data());
    report_failure(
        "das Programm " + gui.string() + " lässt sich nicht starten (" + std::strerror(errno) + ")");
    return 1;
}

std::expected<std::optional<shell::InstanceGuard>, std::string> inherited_guard(int argc, char** argv)
{
    if (argc < 2 || argv[1] != guard_marker)
        return std::optional<shell::InstanceGuard>();
    const auto lock = argc == 5 ? descriptor(argv[2]) : std::nullopt;
    const auto listen = argc == 5 ? descriptor(argv[3]) : std::nullopt;
    if (!lock || !listen)
        return std::unexpected(std::string("die Einzelstart-Sperre wurde unvollständig übergeben"));
    auto guard = VORBLIN_TRY(shell::InstanceGuard::adopt({ *lock, *listen, argv[4] }));
    return std::optional<shell::InstanceGuard>(std::move(guard));
}

}  // namespace vorblin::app
