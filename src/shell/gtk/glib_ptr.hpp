// Owning wrappers for the WebKit and libsoup handles of the GTK layer, beside the GLib ones.
#pragma once

#include <webkit/webkit.h>

#include <memory>

#include "shell/gtk/glib_handles.hpp"

namespace vorblin::shell::gtk {

using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, FreeWith<soup_message_headers_unref>>;

}  // namespace vorblin::shell::gtk
