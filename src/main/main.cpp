// Process start of the Vorblin desktop shell.
#include <csignal>

#include "config/config.hpp"
#include "main/hooks.hpp"
#include "shell/shell.hpp"

int main()
{
    // A backend child that exits before reading its input must cost us a write error, not the
    // whole process.
    (void)std::signal(SIGPIPE, SIG_IGN);

    return vorblin::shell::run(vorblin::shell::build(vorblin::config::shell_config(), vorblin::app::hooks()));
}
