// The GUI program of the Vorblin desktop shell, which the entry (entry.cpp) becomes.

#include <csignal>

#include "config/config.hpp"
#include "main/handoff.hpp"
#include "main/hooks.hpp"
#include "shell/io.hpp"
#include "shell/platform.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv)
{
    // A backend child that exits before reading its input must cost us a write error, not the
    // whole process.
    vorblin::shell::io::ignore_sigpipe();
    vorblin::platform::return_large_blocks_when_freed();

    namespace shell = vorblin::shell;
    auto inherited = vorblin::app::inherited_guard(argc, argv);
    if (!inherited) {
        shell::report_start_failure(inherited.error());
        return 1;
    }
    const auto& config = vorblin::config::shell_config();
    if (*inherited) {
        // Process lists and `pidof vorblin` go on seeing the program the user started.
        vorblin::platform::set_process_name("vorblin");
        // The stored settings are read while the toolkit and the web engine load, so that a
        // configured local server can start that much sooner.
        auto head = vorblin::app::begin_head_start();
        return shell::run(shell::build(config, vorblin::app::hooks(std::move(head)), std::move(**inherited)));
    }
    // Started on its own, not through the entry: it takes the guard itself.
    return shell::run(shell::build(config, vorblin::app::hooks()));
}
