// The fixed configuration of the Vorblin desktop shell: identity, the main window, the
// content-security policy and the embedded launcher page. Everything here is decided when
// the program is built; nothing is read at run time.
#pragma once

#include <string_view>

#include "shell/shell.hpp"

namespace vorblin::config {

inline constexpr std::string_view product_name = "Vorblin";
inline constexpr std::string_view version = "0.1.0";
// The distributor's domain reversed, then the product and the flavour. The data directory is
// derived from it, so changing it moves every user's settings.
inline constexpr std::string_view identifier = "de.vorblin.vorblin.desktop";

// Built once on first use and shared read-only by every thread.
const shell::Config& shell_config();

}  // namespace vorblin::config
