// Which page the page actions of the menu (print, find, back, forward, reload) act on in each
// window. The main window's own page is the launcher, which must never reload or walk its
// history (its state is the user's unsaved form); there they act on the local server's interface
// in the launcher's `workspace` frame, while it is shown. The server window's page is the
// server's, and the actions act on it directly.
#pragma once

#include <string>

#include "shell/menu.hpp"
#include "shell/page_guard.hpp"

namespace vorblin::shell {

enum class PageTarget {
    Nothing,    // the key does nothing here
    View,       // the window's web view as a whole (its main frame)
    Workspace,  // the document in the launcher's `workspace` frame
};

// Where `action` goes in a window of `role`; `workspace_shown` says whether the launcher page shows
// its frame with a page in it. Find searches the whole view (the engine's search covers its frames).
// Actions that are not the page's give Nothing.
PageTarget page_target(ViewRole role, MenuAction action, bool workspace_shown);

// Whether `action` acts on a page at all (and so asks page_target).
bool is_page_action(MenuAction action);

// The find bar's status for a text the page holds `matches` times, counted up to `most`. The
// same words whichever of the engine's answers (its count, its failure to find) comes last.
std::string find_status(unsigned matches, unsigned most);

}  // namespace vorblin::shell
