// Which font-family names fontconfig knows, against a configuration of the test's own: installed
// fonts, aliases and rules that read a name make it known; only a name that nothing reads is left
// out of the launcher's style sheets. No display needed.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/font_stacks.hpp"

namespace vorblin::shell::gtk {
namespace {

constexpr const char* configuration = R"(<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts</dir>
  <cachedir>/var/cache/fontconfig</cachedir>
  <alias><family>Aliased Family</family><prefer><family>Some Other Family</family></prefer></alias>
  <match target="pattern">
    <test name="family"><string>Bold Family</string></test>
    <edit name="weight"><const>bold</const></edit>
  </match>
  <match target="pattern">
    <test name="family" compare="contains"><string>Part</string></test>
    <edit name="family" mode="append"><string>Some Other Family</string></edit>
  </match>
  <match target="pattern">
    <edit name="family" mode="append_last"><string>Everybody's Last Family</string></edit>
  </match>
</fontconfig>
)";

struct ConfigFree {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};

// The first family of an installed font, or "" on a machine without fonts.
std::string installed_family()
{
    std::unique_ptr<FcPattern, void (*)(FcPattern*)> any(FcPatternCreate(), FcPatternDestroy);
    std::unique_ptr<FcObjectSet, void (*)(FcObjectSet*)> family(
        FcObjectSetBuild(FC_FAMILY, nullptr), FcObjectSetDestroy);
    std::unique_ptr<FcFontSet, void (*)(FcFontSet*)> fonts(
        FcFontList(nullptr, any.get(), family.get()), FcFontSetDestroy);
    FcChar8* name = nullptr;
    if (fonts && fonts->nfont > 0
        && FcPatternGetString(fonts->fonts[0], FC_FAMILY, 0, &name) == FcResultMatch)
        return reinterpret_cast<const char*>(name);
    return {};
}

TEST(FontStacksFontconfig, OnlyNamesThatNothingReadsAreUnknown)
{
    std::unique_ptr<FcConfig, ConfigFree> config(FcConfigCreate());
    ASSERT_TRUE(config);
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(
        config.get(), reinterpret_cast<const FcChar8*>(configuration), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(config.get()));
    // The current configuration takes its own reference.
    ASSERT_TRUE(FcConfigSetCurrent(config.get()));

    struct Case {
        std::string name;
        bool unknown;
    };
    std::vector<Case> cases {
        { "-apple-system", true }, { "BlinkMacSystemFont", true },
        { "Aliased Family", false },    // an alias names it
        { "aliased family", false },    // as fontconfig compares
        { "Bold Family", false },       // a rule tests it, even one that sets no family
        { "My Part Family", false },    // a rule's test contains part of it
        { "Some Other Family", true },  // named only as what rules add
    };
    if (auto family = installed_family(); !family.empty())
        cases.push_back({ family, false });  // a font has it
    std::vector<std::string> names;
    for (const auto& c : cases)
        names.push_back(c.name);
    auto unknown = unknown_font_families(names);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unknown.contains(c.name), c.unknown);
    }

    // The launcher's own sheet as served under this configuration.
    EXPECT_EQ(
        served_style_sheet(
            {}, ":root { font-family: -apple-system, \"Aliased Family\", BlinkMacSystemFont, sans-serif; }"),
        ":root { font-family: \"Aliased Family\", sans-serif; }");
}

}  // namespace
}  // namespace vorblin::shell::gtk
