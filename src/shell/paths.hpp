// The path service: per-user directories of this application.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorblin::shell {

// The per-user local application-data directory joined with the application identifier.
// That is platform::user_data_dir() (on Linux $XDG_DATA_HOME when absolute, else
// ~/.local/share). The directory is not created.
std::expected<std::filesystem::path, std::string> app_local_data_dir(std::string_view identifier);

}  // namespace vorblin::shell
