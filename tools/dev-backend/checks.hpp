// The "test" action's checks: can the chosen storage really be used from this computer?
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <mysql.h>

#include "settings.hpp"

namespace vorblin::devbackend {

struct MysqlClose {
    void operator()(MYSQL* connection) const noexcept { mysql_close(connection); }
};
using MysqlConnection = std::unique_ptr<MYSQL, MysqlClose>;

// Opens a connection with the stored settings; with `tls` the server must offer TLS and its
// certificate must verify, there is no silent fallback to plain text. The error is German
// and carries the server's own reason.
std::expected<MysqlConnection, std::string> connect_mysql(const MysqlSettings& mysql);

// Checks the storage that `settings` describe; the value is the success answer.
JsonResult check_settings(const Settings& settings, const std::filesystem::path& data_dir);

}  // namespace vorblin::devbackend
