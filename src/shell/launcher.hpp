// The launcher: the window that the program opens first and the page it shows, named once for the
// configuration that makes them, the start that brings the window back, the commands that only it
// may call and the guard that takes it home again.
#pragma once

#include <string_view>

namespace vorblin::shell {

inline constexpr std::string_view launcher_window = "main";
inline constexpr std::string_view launcher_page = "vorblin://localhost/index.html";

}  // namespace vorblin::shell
