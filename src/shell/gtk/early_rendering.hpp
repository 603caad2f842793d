// The part of the rendering decision that is made before the toolkit starts.
#pragma once

#include <optional>

#include "shell/gtk/rendering_rule.hpp"

namespace vorblin::shell::gtk {

// Asks the display that GDK will open (X11 or Wayland) whether it offers direct rendering at all
// and, where it offers none, decides the whole rendering here and writes it into the environment (GDK_DEBUG,
// GSK_RENDERER, WEBKIT_DISABLE_DMABUF_RENDERER). Every environment write of the start-up that
// can be made this early is made here: it must run before gtk_init and before any thread
// exists. Later calls do nothing.
void prepare_rendering();

// Closes the connection prepare_rendering asked the X display on; call it once gtk_init has
// connected (or failed to), so that the display never sees its last client leave in between.
void end_display_probe();

// The decision prepare_rendering made; nullopt when it left it to the GL probe.
const std::optional<RenderingDecision>& early_rendering_decision();

}  // namespace vorblin::shell::gtk
