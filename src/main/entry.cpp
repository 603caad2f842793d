// Process start of the Vorblin desktop shell: the small entry that hands a later launch over
// before the toolkit is loaded, and otherwise becomes the GUI program (main.cpp).
#include "config/config.hpp"
#include "main/handoff.hpp"
#include "shell/io.hpp"

int main(int argc, char** argv)
{
    // A running shell that goes while it is handed a launch costs a write error, not the entry;
    // the GUI program that the entry may become keeps it so.
    vorblin::shell::io::ignore_sigpipe();
    return vorblin::app::enter(vorblin::config::identifier, argc, argv);
}
