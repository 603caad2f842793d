// Applies the rendering decision (rendering_rule.hpp) to this process and its web views.
#pragma once

#include <webkit/webkit.h>

#include "shell/gtk/rendering_rule.hpp"

namespace vorblin::shell::gtk {

// The part of the decision that needs no display, and every change to the environment that the
// decision makes: call it before gtk_init, while this process runs no other thread (another
// thread may read the environment while it is being changed). Reads the user's variables and
// the NVIDIA module's state, and sets WEBKIT_DISABLE_DMABUF_RENDERER where they say so.
void prepare_rendering_environment();

// Decides once per process, on the first call: asks the display for a GL context and decides
// with what prepare_rendering_environment() read, and sets the display's GSK renderer where the
// decision says so. It must run after gtk_init and before the first window is realized. Later
// calls only return the decision.
const RenderingDecision& rendering_decision();

// The decision's acceleration policy for a new web view's settings.
void apply_rendering(WebKitSettings* settings);

}  // namespace vorblin::shell::gtk
