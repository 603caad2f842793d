#include "shell/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vorblin::shell {

namespace {

std::expected<std::filesystem::path, std::string> home_dir()
{
    if (const char* home = std::getenv("HOME"); home && *home == '/')
        return std::filesystem::path(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir == '/')
        return std::filesystem::path(found->pw_dir);
    return std::unexpected(std::string("Home-Verzeichnis nicht gefunden"));
}

}  // namespace

std::expected<std::filesystem::path, std::string> app_local_data_dir(std::string_view identifier)
{
    if (identifier.empty())
        return std::unexpected(std::string("Anwendungskennung fehlt"));
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and must be ignored.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / identifier;
    auto home = home_dir();
    if (!home)
        return std::unexpected(home.error());
    return *home / ".local" / "share" / identifier;
}

bool create_private_directories(const std::filesystem::path& dir)
{
    // Component by component, so that the parents we add are private as well: a new account's
    // ~/.local/share would otherwise be readable by everyone.
    std::filesystem::path partial;
    for (const auto& component : dir) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        // A component we may not create can still exist (a parent we cannot write to).
        std::error_code error;
        if (!std::filesystem::is_directory(partial, error))
            return false;
    }
    std::error_code error;
    return std::filesystem::is_directory(dir, error);
}

}  // namespace vorblin::shell
