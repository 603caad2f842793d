// The launcher's style sheets as the shell serves them on this machine: the font-family names
// that fontconfig does not know are left out (see shell/font_stacks.hpp for why and the rule).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "shell/app_config.hpp"
#include "shell/font_stacks.hpp"

namespace vorblin::shell::gtk {

// Of `names`, those that fontconfig treats exactly as a name that nothing knows: no installed font
// has that family and no rule of the configuration reads it. Such a name can never be the font the
// engine chooses.
FamilyNames unknown_font_families(const std::vector<std::string>& names);

// `css` as served: drop_font_families() with the unknown names, asked once per process for each name;
// `css` itself while any of the `assets` declares fonts of its own (main thread only).
std::string served_style_sheet(std::span<const Asset> assets, std::string css);

}  // namespace vorblin::shell::gtk
