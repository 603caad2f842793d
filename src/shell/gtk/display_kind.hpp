// The windowing systems that GTK opens here and the GTK layer tells apart.
#pragma once

namespace vorblin::shell {

// Unknown: another display (a remote or an off-screen one), or one that cannot be told yet.
enum class DisplayKind { X11, Wayland, Unknown };

}  // namespace vorblin::shell
