// The launcher page as the build embedded it (the definitions are generated).
#pragma once

#include <span>
#include <string_view>

#include "shell/shell.hpp"

namespace vorblin::config::embedded {

std::span<const shell::Asset> assets();
// "'sha256-…'" of desktop.js, taken from the very bytes in assets().
std::string_view script_hash();

}  // namespace vorblin::config::embedded
