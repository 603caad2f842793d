// When a page may put a save dialog or a print dialog in front of the user, and which name the
// save dialog proposes. A page that may ask at will turns the dialogs into a weapon: a storm of
// them hides the rest of the application, and one that appears while the user types takes the
// user's Enter as a yes. So each dialog needs a recent gesture of the user on that page, each
// window shows one at a time, and the proposed name never replaces a file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/page_guard.hpp"

namespace vorblin::shell {

// How long after the user's gesture a page's download may still ask. The gesture comes with
// the page's navigation; the download starts when the server answers it, which for a report
// the server first has to build can take a while.
inline constexpr std::chrono::milliseconds download_gesture_window { 30'000 };
// How long after the user's click or key press in a view its page may still open the print
// dialog: the page calls print() from the handler of that very click.
inline constexpr std::chrono::milliseconds print_gesture_window { 5'000 };

enum class DialogVerdict {
    Ask,         // the dialog opens
    OwnPage,     // the launcher page's own content: never saved, no notice
    NoGesture,   // nothing the user did on that page asked for it
    DialogOpen,  // that window already shows such a dialog
    Repeated,    // a page's print after its first, without a gesture
    NoFreeName,  // every name near the suggested one is taken
};

struct DownloadRequest {
    ViewRole role = ViewRole::Other;
    std::string_view source;  // the download's request URI
    // Since the latest gesture of the user that the page has not used up yet; none without one.
    std::optional<std::chrono::milliseconds> since_gesture;
    bool dialog_open = false;  // a save dialog of that window is open
};

// Whether a download may ask the user where to save it. A download that may not is cancelled
// before anything is written.
DialogVerdict download_decision(const DownloadRequest& request);

struct PrintRequest {
    // The user's own command (the shortcut or the menu), not the page's print().
    bool by_user = false;
    std::optional<std::chrono::milliseconds> since_gesture;  // as for a download
    bool dialog_open = false;                                // a print dialog of that window is open
    bool printed_before = false;                             // the view's pages opened a print dialog before
};

// Whether a print dialog opens. The user's own command always does (unless the window shows
// one already); a page gets its first one for free and every further one only right after the
// user clicked or pressed a key in it.
DialogVerdict print_decision(const PrintRequest& request);

// The short German line the window shows when it turned a dialog away; "" where it says
// nothing.
std::string_view download_refusal_text(DialogVerdict verdict);
std::string_view print_refusal_text(DialogVerdict verdict);

// The line for a download the user chose to save that then failed (a full disk, a folder that
// went away, the server breaking off), naming the file.
std::string download_failed_text(std::string_view file_name);

// The server's suggestion as a plain file name: no folder, no control character, not hidden,
// never "." or ".." nor empty ("Download" then), at most 240 bytes of whole UTF-8 characters (room for a
// number, below).
std::string safe_file_name(std::string_view suggested);

// `name` itself when `taken` says no to it, else the first of "name (1).ext", "name (2).ext",
// ... that is free; none after 999 tries.
std::optional<std::string> free_file_name(
    const std::string& name, const std::function<bool(const std::string&)>& taken);

}  // namespace vorblin::shell
