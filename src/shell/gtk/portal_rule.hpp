// Which power profile monitor GLib is to use in the shell and in its web processes. WebKit's
// sandbox makes GLib inside the web process believe it runs in a sandbox of the desktop's kind,
// and GLib then asks the desktop portal for the power profile, synchronously and with auto-start,
// while the web process starts: on a session bus where the portal is not running yet, the
// launcher page waits until the bus has started it. GLib's other monitor watches the system's
// power profile daemon without waiting for anyone, which is what GLib uses outside a sandbox.
#pragma once

#include <optional>
#include <string_view>

namespace vorblin::shell::gtk {

inline constexpr const char* power_profile_monitor_variable = "GIO_USE_POWER_PROFILE_MONITOR";

// The value to give the variable, given the user's own (null: not set); nothing where the user
// has chosen a monitor, which stays theirs. An empty value chooses none.
std::optional<std::string_view> power_profile_monitor_to_set(const char* user_choice) noexcept;

}  // namespace vorblin::shell::gtk
