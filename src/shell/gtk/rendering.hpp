// Applies the rendering decision (shell/rendering.hpp) to this process and its web views.
#pragma once

#include <webkit/webkit.h>

#include "shell/rendering.hpp"

namespace vorblin::shell::gtk {

// Decides once per process, on the first call: asks the display for a GL context, reads the
// NVIDIA module's state and the user's variables, and sets GSK_RENDERER and
// WEBKIT_DISABLE_DMABUF_RENDERER where the decision says so. It must run after gtk_init and
// before the first WebKit object is made: WebKit reads its variable when the web context is
// created (set any later, it has no effect), GTK its own when the first window is realized.
// Later calls only return the decision.
const RenderingDecision& rendering_decision();

// The decision's acceleration policy for a new web view's settings.
void apply_rendering(WebKitSettings* settings);

}  // namespace vorblin::shell::gtk
