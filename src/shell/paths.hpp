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

// Creates `dir` with every missing parent, each one we create private to the user (0700, which
// the umask may narrow further). Directories that exist already keep their mode. False when a
// component cannot be created or is not a directory.
bool create_private_directories(const std::filesystem::path& dir);

}  // namespace vorblin::shell
