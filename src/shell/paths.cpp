#include "shell/paths.hpp"

#include "shell/platform.hpp"

namespace vorblin::shell {

std::expected<std::filesystem::path, std::string> app_local_data_dir(std::string_view identifier)
{
    if (identifier.empty())
        return std::unexpected(std::string("Anwendungskennung fehlt"));
    auto data = platform::user_data_dir();
    if (!data)
        return std::unexpected(data.error());
    return *data / identifier;
}

}  // namespace vorblin::shell
