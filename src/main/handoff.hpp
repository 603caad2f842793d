// The program's two halves. The entry (`vorblin`) links nothing but the C++ runtime and the
// instance guard, so a later launch hands over to the running instance in a few milliseconds,
// before any library of the toolkit is loaded. A first launch keeps the guard and becomes the
// GUI program beside it (`vorblin-gui`) by exec(), with the guard's descriptors still open;
// the process, its id and its arguments for the user stay the same.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/single_instance.hpp"

namespace vorblin::app {

inline constexpr std::string_view gui_program_name = "vorblin-gui";

// The entry's whole work; returns only when the launch has been handed over (0) or the GUI
// program could not be started (1, with the fatal message on standard error).
int enter(std::string_view identifier, int argc, char** argv);

// The arguments with which the entry starts the GUI program to hand it the guard.
std::vector<std::string> gui_arguments(std::string_view program, const shell::InstanceGuard::Inherited& held);

// The GUI program's side: the guard that the entry handed on, nullopt when the program was
// started without one (it then takes the guard itself), an error when its arguments name
// descriptors that are not the guard.
std::expected<std::optional<shell::InstanceGuard>, std::string> inherited_guard(int argc, char** argv);

}  // namespace vorblin::app
