// What pages may do to the views that show them: where a frame may navigate, and which
// downloads are put to the user. Plain rules on strings, so that every platform's web view
// applies the same ones and tests need no display.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace vorblin::shell {

// The only pages the launcher window's main frame ever shows.
inline constexpr std::string_view launcher_pages = "vorblin://localhost/";

enum class ViewRole {
    Launcher,  // the main window's view: the launcher page, with the server in its frame
    Other,     // the server window, and any other view
};

// A window's role, as the window table says.
ViewRole view_role(const WindowSpec& window);

// What every view lets its pages do: run scripts and go fullscreen, but open no window by
// script.
struct ViewPolicy {
    bool javascript = true;
    bool fullscreen = true;
    bool script_opens_windows = false;
};
ViewPolicy view_policy();

// The launcher page takes no drops at all: a dragged file neither opens nor reaches the page.
// Every other view lets drops reach its page, as a browser would.
bool accepts_file_drops(ViewRole role);

// Which frame a navigation is for, as far as the engine tells at the moment of the decision.
enum class FrameKind {
    Main,
    Sub,
    Unknown,  // the engine's navigation decision names no frame
};

// Whether a navigation of `frame` in a view of `role` to `target` may go ahead. The launcher
// window's main frame only shows the launcher's pages, whatever a frame inside it asks for; its
// frames and every other view go where their pages send them, never to local files. Where the
// frame is unknown, the launcher view lets through only what a later decision naming the frame
// can still stop: about: pages commit without a response to ask about, schemes no network load
// serves (mailto:, unknown ones) fail into an error page, and the launcher's own scheme passes
// only for its exact pages. So frames inside the launcher page get none of these either.
bool navigation_allowed(ViewRole role, FrameKind frame, std::string_view target);

enum class DownloadVerdict {
    Refuse,   // cancelled before anything is written
    AskUser,  // the user chooses the file in a save dialog, or nothing is written
};

// The launcher page itself downloads nothing; what its frame and the server window offer is
// saved only where the user says. `source` is the download's request URI.
DownloadVerdict download_verdict(ViewRole role, std::string_view source);

}  // namespace vorblin::shell
