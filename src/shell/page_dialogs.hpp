// The questions pages put to the user: the JavaScript dialogs (alert, confirm, prompt) with
// the origin that asks, and the question before a page with unsaved changes is closed, with
// when it is asked at all. Plain rules, the same on every platform.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorblin::shell {

enum class PageDialogKind { Alert, Confirm, Prompt, BeforeUnload };

// What a dialog shows. `accept` answers the page's question (OK, or leaving the page); `cancel`
// is what Escape and the window's close button answer. Without `cancel` the dialog has one
// button.
struct PageDialogText {
    std::string title;
    std::string message;
    std::string accept;
    std::string cancel;
    // Return answers with this button: the accepting one, except before leaving a page, where
    // a key pressed by habit keeps the user's changes.
    bool return_accepts = true;
};

// `origin_of` is the URL of the document that asks (only its origin is shown); `message` the
// page's text (unused before leaving a page, whose question is the shell's own).
PageDialogText page_dialog_text(PageDialogKind kind, std::string_view origin_of, std::string_view message);

// The origin of `url` as a title names it: "https://host:port" for web pages, "scheme://host"
// for the shell's own pages, "" for what has neither.
std::string page_origin(std::string_view url);

// Who wants a window's page to go.
enum class CloseRequest {
    Window,   // the window's close button, Ctrl+W, the menu
    Quit,     // Ctrl+Q or the menu: every window
    Program,  // the shell itself (a start that moves the server elsewhere, the end of a run)
    Signal,   // SIGTERM, SIGINT, SIGHUP: the system wants the process to end now
};

enum class CloseStep {
    AskPage,   // the page's beforeunload may ask the user first
    CloseNow,  // the window goes without asking
    Ignore,    // a question about closing is open already: it is the answer
};

// Whether closing a window's page asks it first. `page_can_answer`: the view shows a document
// and its web process responds; one that does not cannot ask anything.
CloseStep close_step(CloseRequest request, bool page_can_answer, bool question_open);

// How long a page that was asked may take to either agree or put its question on screen. A
// page that stays silent longer (a handler that never returns, a hung web process) is closed
// anyway: no quit waits on a page. A question on screen waits for the user.
inline constexpr std::chrono::milliseconds page_answer_limit { 3000 };

}  // namespace vorblin::shell
