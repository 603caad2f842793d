// The webview-shell interface: everything the rest of Vorblin needs from the platform that
// hosts web pages in native windows. It names no toolkit type, so that src/backend and
// src/commands build and test without a display, and so that a second toolkit layer
// (Cocoa/WKWebView) can implement the same interface beside the GTK one.
//
// One header per concern; this one gathers them for the code that uses the interface as a whole.
#pragma once

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/application.hpp"
#include "shell/command_call.hpp"
#include "shell/hooks.hpp"
#include "shell/json.hpp"
#include "shell/state_registry.hpp"
#include "shell/windows.hpp"
