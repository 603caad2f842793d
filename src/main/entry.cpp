// Process start of the Vorblin desktop shell: the small entry that hands a later launch over
// before the toolkit is loaded, and otherwise becomes the GUI program (main.cpp).
#include "config/config.hpp"
#include "main/handoff.hpp"

int main(int argc, char** argv)
{
    return vorblin::app::enter(vorblin::config::identifier, argc, argv);
}
