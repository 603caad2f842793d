// The GLib handles of the development backend, owned so that every reference is dropped exactly
// once on every path, early returns included. The wrappers themselves are the shell's.
#pragma once

#include <gio/gio.h>

#include <memory>

#include "shell/gtk/glib_handles.hpp"

namespace vorblin::devbackend {

using shell::ErrorOut;
using shell::FreeWith;
using shell::GBytesPtr;
using shell::GUriPtr;
using shell::SourceId;

template <class T> using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, FreeWith<g_main_loop_unref>>;

}  // namespace vorblin::devbackend
