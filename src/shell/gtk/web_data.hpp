// Where the web views keep website data and caches, and that nobody else can read them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/web_data_rule.hpp"

namespace vorblin::shell::gtk {

using shell::WebDataPlaces;

// The shell's own places (shell::web_data_places): `$XDG_DATA_HOME/<identifier>-web` and
// `$XDG_CACHE_HOME/<identifier>`. WebKit's
// default would be `webkitgtk` below both, a folder other programs share, or, once the program
// name is set, the identifier itself, which is the backend's data directory.
//
// Each place and its `server/` is made 0700 before any session exists: WebKit creates what it
// keeps inside with the umask's modes, and only a private folder keeps those from other
// users. A place of ours that an earlier version left open is closed; a remote server's data
// that an earlier version kept in `webkitgtk/server` is moved in. `test_dir` replaces both
// places (tests). nullopt without an identifier: WebKit's default then.
std::optional<WebDataPlaces> private_web_data(
    std::string_view identifier, const std::optional<std::filesystem::path>& test_dir);

// Why the places that private_web_data would take (or WebKit's own defaults) cannot be handed to
// WebKit, which then keeps the data in the current directory; nullopt when they can. Makes nothing.
std::optional<std::string> web_data_refusal(
    std::string_view identifier, const std::optional<std::filesystem::path>& test_dir);

}  // namespace vorblin::shell::gtk
