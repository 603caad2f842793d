#include "shell/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "shell/expected.hpp"
#include "shell/platform.hpp"

namespace vorblin::shell {

std::expected<std::filesystem::path, std::string> app_local_data_dir(std::string_view identifier)
{
    if (identifier.empty())
        return std::unexpected(std::string("Anwendungskennung fehlt"));
    const auto data = VORBLIN_TRY(platform::user_data_dir());
    return data / identifier;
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
