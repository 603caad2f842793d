#include "shell/gtk/font_stacks.hpp"

#include "shell/assets.hpp"
#include "shell/gtk/glib_handles.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

namespace vorblin::shell::gtk {

namespace {

using PatternPtr = std::unique_ptr<FcPattern, FreeWith<FcPatternDestroy>>;
using ObjectSetPtr = std::unique_ptr<FcObjectSet, FreeWith<FcObjectSetDestroy>>;
using FontSetPtr = std::unique_ptr<FcFontSet, FreeWith<FcFontSetDestroy>>;

const FcChar8* chars(const std::string& text)
{
    return reinterpret_cast<const FcChar8*>(text.c_str());
}

PatternPtr family_pattern(const std::string& name)
{
    PatternPtr pattern(FcPatternCreate());
    if (pattern && !FcPatternAddString(pattern.get(), FC_FAMILY, chars(name)))
        pattern.reset();
    return pattern;
}

bool has_fonts(const std::string& name)
{
    auto pattern = family_pattern(name);
    ObjectSetPtr family(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !family)
        return true;
    FontSetPtr fonts(FcFontList(nullptr, pattern.get(), family.get()));
    return !fonts || fonts->nfont > 0;
}

// What the configuration's pattern rules make of a request for `name`: the family list, with `name`
// itself as "" wherever it stands, and the rest of the pattern.
struct Substituted {
    std::vector<std::string> families;
    PatternPtr rest;
};

std::optional<Substituted> substituted(const std::string& name)
{
    auto pattern = family_pattern(name);
    if (!pattern || !FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern))
        return std::nullopt;
    Substituted out;
    FcChar8* value = nullptr;
    for (int i = 0; FcPatternGetString(pattern.get(), FC_FAMILY, i, &value) == FcResultMatch; ++i) {
        std::string family(reinterpret_cast<const char*>(value));
        out.families.push_back(
            FcStrCmpIgnoreCase(value, chars(name)) == 0 ? std::string() : std::move(family));
    }
    FcPatternDel(pattern.get(), FC_FAMILY);
    out.rest = std::move(pattern);
    return out;
}

}  // namespace

FamilyNames unknown_font_families(const std::vector<std::string>& names)
{
    FamilyNames unknown;
    // A name that no font and no rule can know: what the configuration does with it is what it does
    // with any name it does not know.
    static const std::string nobody = "vorblin-no-such-family-7f3a";
    auto reference = substituted(nobody);
    if (!reference)
        return unknown;
    for (const auto& name : names) {
        if (name.empty() || has_fonts(name))
            continue;
        // Any difference, in the families or in anything else a rule set, means that some rule
        // reads this name.
        auto request = substituted(name);
        if (request && request->families == reference->families
            && FcPatternEqual(request->rest.get(), reference->rest.get()))
            unknown.insert(name);
    }
    return unknown;
}

std::string served_style_sheet(std::span<const Asset> assets, std::string css)
{
    // The assets are the page's only source of fonts of its own: its policy allows no other origin.
    static const Asset* looked_at = nullptr;
    static bool own_fonts = false;
    if (looked_at != assets.data()) {
        looked_at = assets.data();
        own_fonts = std::ranges::any_of(assets, [](const Asset& asset) {
            auto text = decompress(asset);
            return !text || declares_own_fonts(*text);
        });
    }
    if (own_fonts)
        return css;
    // What fontconfig said about each name, for the life of the process: the engine's own answers
    // for the page stay as long, and a sheet is asked for again with every page load.
    static std::map<std::string, bool, FamilyNameLess> unknown_by_name;
    auto names = font_stack_families(css);
    std::vector<std::string> ask;
    for (const auto& name : names)
        if (!unknown_by_name.contains(name))
            ask.push_back(name);
    if (!ask.empty()) {
        auto unknown = unknown_font_families(ask);
        for (const auto& name : ask)
            unknown_by_name.emplace(name, unknown.contains(name));
    }
    FamilyNames absent;
    for (const auto& name : names)
        if (unknown_by_name.at(name))
            absent.insert(name);
    if (absent.empty())
        return css;
    return drop_font_families(css, absent);
}

}  // namespace vorblin::shell::gtk
