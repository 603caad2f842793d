// The JSON value that pages, commands and the backend program exchange, and the result of every
// bridge operation and command.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace vorblin::shell {

using Json = nlohmann::json;

// "A JSON value or a German message": the result of every bridge operation and command.
using JsonResult = std::expected<Json, std::string>;

}  // namespace vorblin::shell
