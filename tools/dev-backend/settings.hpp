// The stored settings of the development backend: one JSON file in the data directory, read
// and written here, and the checks that a settings record from the launcher page must pass.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/fd.hpp"

namespace vorblin::devbackend {

using Json = nlohmann::json;
using JsonResult = std::expected<Json, std::string>;

inline constexpr const char* settings_file_name = "settings.json";

struct MysqlSettings {
    std::string host;
    int port = 3306;
    std::string database;
    std::string user;
    std::optional<std::string> password;  // nullopt: none stored
    bool tls = true;
};

struct Settings {
    std::string kind = "sqlite";
    std::optional<std::string> server_url;
    MysqlSettings mysql;
    bool configured = false;
};

// The stored settings, or the defaults when nothing has been saved yet.
std::expected<Settings, std::string> load_settings(const std::filesystem::path& data_dir);

// The read answer for the launcher page: never carries the password itself.
Json read_answer(const Settings& settings, const std::filesystem::path& data_dir);

// Checks a settings record and merges it into `stored` (which supplies the password when the
// record asks to keep it). The result is what "test" checks and what "save" stores.
std::expected<Settings, std::string> settings_from_record(const Json& record, const Settings& stored);

// Writes the settings so that a crash at any moment leaves either the old or the new file,
// never a torn one, and so that only the owner can read the password in it.
std::expected<void, std::string> store_settings(
    const std::filesystem::path& data_dir, const Settings& settings);

// Serialises a save against other saves in the same data directory, so that two saves that
// both keep the stored password cannot lose it to each other. Held for the life of the object.
class SettingsLock {
public:
    static std::expected<SettingsLock, std::string> acquire(const std::filesystem::path& data_dir);

private:
    explicit SettingsLock(shell::UniqueFd fd) : fd_(std::move(fd)) { }
    shell::UniqueFd fd_;
};

// Creates the data directory and its missing parents, readable by the owner only.
std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& data_dir);

// Whether `host` names this computer's loopback interface (127.0.0.0/8, ::1, localhost).
// German quotation marks around `text`, as messages name what the user typed.
inline std::string in_quotes(std::string_view text)
{
    return "„" + std::string(text) + "“";
}

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected(std::move(message));
}

}  // namespace vorblin::devbackend
