// Whether the web engine can be given a folder for its website data and caches.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vorblin::shell {

// The engine takes folder names as UTF-8 text. Handed a name that is none (a home folder named
// in another encoding), it drops the name and keeps cookies, storage and the HTTP cache below
// the current directory, in folders that everyone may read. So such a place is refused: nullopt
// when the engine can use `place`, else the German reason for a refused start.
std::optional<std::string> web_data_place_refusal(const std::filesystem::path& place);

}  // namespace vorblin::shell
