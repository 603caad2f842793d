// Where the web engine keeps website data and caches, and whether it can be given that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorblin::shell {

// The launcher's session keeps its website data (local storage, IndexedDB, media keys) in
// `data` and its caches (HTTP cache with the local server's pages, HSTS, cache storage) in
// `cache`; a remote server's session has the same below `server/` of each.
struct WebDataPlaces {
    std::filesystem::path data;
    std::filesystem::path cache;

    bool operator==(const WebDataPlaces&) const = default;
};

// The shell's own places, never a folder that other programs share (the engine's default): the
// data beside the backend's data directory `backend_data` (which is the identifier's own, and
// whose contents are the backend's) as `<identifier>-web`, the caches as `<identifier>` in the
// user's cache directory `cache_home`. `test_dir` replaces both (tests). nullopt without a
// backend data directory: the engine's default then. The toolkit layer makes each place and its
// `server/` private before any session exists.
std::optional<WebDataPlaces> web_data_places(std::string_view identifier,
    const std::optional<std::filesystem::path>& test_dir,
    const std::optional<std::filesystem::path>& backend_data, const std::filesystem::path& cache_home);

// The engine takes folder names as UTF-8 text. Handed a name that is none (a home folder named
// in another encoding), it drops the name and keeps cookies, storage and the HTTP cache below
// the current directory, in folders that everyone may read. So such a place is refused: nullopt
// when the engine can use `place`, else the German reason for a refused start.
std::optional<std::string> web_data_place_refusal(const std::filesystem::path& place);

}  // namespace vorblin::shell
