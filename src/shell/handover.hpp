// The start of every launch, before any toolkit is loaded: become the running instance, or hand
// this launch (its arguments, directory and activation tokens) to the one that runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/single_instance.hpp"

namespace vorblin::shell {

// The guard when this process is to run as the instance (also when the running one ended while
// this launch waited for it); nullopt when the launch was handed over and this process ends;
// the message why neither was possible. `dir` replaces the guard's directory (tests).
std::expected<std::optional<InstanceGuard>, std::string> take_instance(
    std::string_view identifier, std::optional<std::filesystem::path> dir = std::nullopt);

}  // namespace vorblin::shell
