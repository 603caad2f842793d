// Process start of the Vorblin desktop shell.
#include <csignal>
#include <iostream>

#include "config/config.hpp"
#include "main/hooks.hpp"
#include "shell/shell.hpp"

int main()
{
    // A backend child that exits before reading its input must cost us a write error, not the
    // whole process.
    (void)std::signal(SIGPIPE, SIG_IGN);

    auto built = vorblin::shell::build(vorblin::config::shell_config(), vorblin::app::hooks());
    if (!built) {
        std::cerr << "Vorblin konnte nicht gestartet werden: " << built.error() << '\n';
        return 1;
    }
    // Another instance runs and has been handed this launch.
    if (!built->application)
        return 0;
    return built->application->run();
}
