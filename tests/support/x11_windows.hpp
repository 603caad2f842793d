// Windows of the test's X server, found by their title as a user sees them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorblin::testing {

// The ids of the mapped windows titled exactly `title` (xdotool's decimal form), from one complete
// look at the X server; nullopt when no look completed before the deadline.
//
// A look walks every window of the display, and a window that goes away meanwhile (any client's:
// a closed window, a window manager's frame) makes xdotool (Debian 12's 3.20160805) end at once
// with a BadWindow error and print none of what it found. Such a look says nothing about our
// windows, so it is taken again instead of being read as "no window".
std::optional<std::vector<std::string>> mapped_windows(
    const std::string& title, std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace vorblin::testing
