#include "shell/gtk/web_data.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "shell/fd.hpp"
#include "shell/paths.hpp"
#include "shell/platform.hpp"
#include "shell/web_data_rule.hpp"

namespace vorblin::shell::gtk {

namespace fs = std::filesystem;

namespace {

fs::path user_cache_dir()
{
    if (auto cache = platform::user_cache_dir())
        return *cache;
    return fs::path(g_get_home_dir()) / ".cache";
}

// Takes group's and others' rights away from a directory of this user. A link the user made
// to keep the folder elsewhere is followed: WebKit follows it as well.
bool close_to_others(const fs::path& dir)
{
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st { };
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::getuid())
        return false;
    return (st.st_mode & 077) == 0 || ::fchmod(fd.get(), st.st_mode & 0700) == 0;
}

void make_private(const fs::path& dir)
{
    // WebKit would still use a folder we cannot close (another user's, say): say so, as it
    // is the user who has to fix it.
    if (!create_private_directories(dir) || !close_to_others(dir))
        (void)std::fprintf(stderr,
            "Vorblin: Der Ordner %s ist nicht nur für Sie lesbar; Website-Daten darin könnten "
            "andere Benutzer lesen.\n",
            dir.c_str());
}

// An earlier version kept a remote server's data and cache in `server/` below WebKit's default
// places, folders that other programs share. That `server/` is ours: moved to our place while
// that has none yet (its storage stays the user's), else closed where it is.
void adopt_earlier(const fs::path& earlier, const fs::path& ours)
{
    struct stat st { };
    if (::lstat(earlier.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return;
    // Replaces `ours` only when it is missing or empty; another file system keeps it apart.
    if (::rename(earlier.c_str(), ours.c_str()) != 0)
        (void)close_to_others(earlier);
}

}  // namespace

namespace {

std::optional<WebDataPlaces> web_data_places(
    std::string_view identifier, const std::optional<fs::path>& test_dir)
{
    if (test_dir)
        return shell::web_data_places(identifier, test_dir, std::nullopt, {});
    auto backend_data = app_local_data_dir(identifier);
    return shell::web_data_places(identifier, std::nullopt,
        backend_data ? std::optional<fs::path>(*backend_data) : std::nullopt, user_cache_dir());
}

}  // namespace

std::optional<std::string> web_data_refusal(
    std::string_view identifier, const std::optional<fs::path>& test_dir)
{
    // GLib converts WebKit's folder names from and to the file name encoding; only where that is
    // UTF-8 (the default) do the bytes have to be UTF-8 themselves.
    if (!g_get_filename_charsets(nullptr))
        return std::nullopt;
    auto places = web_data_places(identifier, test_dir);
    if (!places)
        places = WebDataPlaces { fs::path(g_get_user_data_dir()) / "webkitgtk",
            fs::path(g_get_user_cache_dir()) / "webkitgtk" };
    for (const auto& place : { places->data, places->cache })
        if (auto refusal = web_data_place_refusal(place))
            return refusal;
    return std::nullopt;
}

std::optional<WebDataPlaces> private_web_data(
    std::string_view identifier, const std::optional<fs::path>& test_dir)
{
    auto chosen = web_data_places(identifier, test_dir);
    if (!chosen)
        return std::nullopt;
    WebDataPlaces places = std::move(*chosen);
    for (const auto& place : { places.data, places.cache })
        make_private(place);
    if (!test_dir) {
        adopt_earlier(fs::path(g_get_user_data_dir()) / "webkitgtk" / "server", places.data / "server");
        adopt_earlier(fs::path(g_get_user_cache_dir()) / "webkitgtk" / "server", places.cache / "server");
    }
    for (const auto& place : { places.data, places.cache })
        make_private(place / "server");
    return places;
}

}  // namespace vorblin::shell::gtk
