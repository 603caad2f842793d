/*
 * Computes where website data and caches go, and words the refusal for a folder whose name is not
 * valid UTF-8. Both public functions work on the path values alone and never touch the disk, so
 * creating the folders and acting on a refusal are left to the caller.
 */
#include "shell/web_data_rule.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "url/text.hpp"

namespace vorblin::shell {

namespace {

// The name as a user can read it: each byte that is no part of valid UTF-8, and each control
// character, as \xNN.
std::string readable(std::string_view name)
{
    std::string out;
    while (!name.empty()) {
        const auto lead = static_cast<unsigned char>(name.front());
        // The lead byte only suggests a length; the validity check decides. In "j\xFCrgen", 0xFC
        // suggests four bytes, "\xFCrge" fails, and only 0xFC is escaped.
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        length = std::min(length, name.size());
        const bool control = lead < 0x20 || lead == 0x7F;
        if (control || !url::is_valid_utf8(name.substr(0, length))) {
            char escaped[5];
            (void)std::snprintf(escaped, sizeof escaped, "\\x%02X", lead);
            out += escaped;
            // Consume just the escaped byte, so that readable characters right after it are kept.
            length = 1;
        } else {
            out += name.substr(0, length);
        }
        name.remove_prefix(length);
    }
    return out;
}

}  // namespace

std::optional<WebDataPlaces> web_data_places(std::string_view identifier,
    const std::optional<std::filesystem::path>& test_dir,
    const std::optional<std::filesystem::path>& backend_data, const std::filesystem::path& cache_home)
{
    if (test_dir)
        return WebDataPlaces { *test_dir / "data", *test_dir / "cache" };
    if (!backend_data)
        return std::nullopt;
    // The parent is taken, so "/h/share/app" with identifier "app" gives "/h/share/app-web", a
    // sibling and not a subfolder.
    return WebDataPlaces { backend_data->parent_path() / (std::string(identifier) + "-web"),
        cache_home / identifier };
}

std::optional<std::string> web_data_place_refusal(const std::filesystem::path& place)
{
    const std::string& name = place.native();
    if (url::is_valid_utf8(name))
        return std::nullopt;
    return "Website-Daten können nicht in „" + readable(name)
        + "“ abgelegt werden: Der Pfad ist kein gültiger UTF-8-Text. Bitte starten Sie Vorblin mit "
          "einem persönlichen Ordner (HOME), dessen Pfad gültiger UTF-8-Text ist.";
}

}  // namespace vorblin::shell
