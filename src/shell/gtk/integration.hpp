// How the shell fits into the user's desktop: its icon wherever it is installed, and the
// user's network proxy for remote servers only.
#pragma once

#include <webkit/webkit.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/web_data.hpp"
#include "shell/shell.hpp"

namespace vorblin::shell::gtk {

// The installed layout keeps the icons in `<prefix>/share/icons` and the program in
// `<prefix>/lib/vorblin/`. The icon theme only looks in the system's data directories, so an
// install under /opt, in a home directory or in build/install would show a generic icon;
// this adds that share/icons to the display's theme. Returns whether the folder exists.
bool add_installed_icons(const std::filesystem::path& executable);

// Puts `fresh` where `old` sits in its box, with the same size request, and drops `old`.
// Returns `fresh`.
WebKitWebView* replace_view(WebKitWebView* old, WebKitWebView* fresh);

// The web views' network sessions, as shell/network_rule.hpp decides between them: the
// launcher's, without a proxy, and the remote servers', with the system's proxy (the environment's
// variables and the desktop's settings) and its own data beside it, both in the shell's own
// private places (web_data.hpp).
class NetworkSessions {
public:
    // `test_dir` replaces the places of website data and caches (tests).
    NetworkSessions(std::string_view identifier, const std::optional<std::filesystem::path>& test_dir);

    // The session for a new view of `blueprint`; created on first use for a remote server.
    WebKitNetworkSession* for_window(const WindowSpec& blueprint);
    // Whether a view of `session` may load `url` (else it needs a view of the other session).
    bool fits(WebKitNetworkSession* session, const WindowSpec& blueprint, std::string_view url);

    WebKitNetworkSession* local() const { return local_.get(); }
    // The shell's private places, where it keeps what it needs beside WebKit's data.
    const std::optional<WebDataPlaces>& places() const { return places_; }
    // The launcher session's private data directory, where the shell keeps its other private
    // files too; nullopt where WebKit's default places are used.
    std::optional<std::filesystem::path> private_dir() const
    {
        return places_ ? std::optional(places_->data) : std::nullopt;
    }

private:
    WebKitNetworkSession* remote();

    std::optional<WebDataPlaces> places_;
    GRef<WebKitNetworkSession> local_;
    GRef<WebKitNetworkSession> remote_;
};

}  // namespace vorblin::shell::gtk
