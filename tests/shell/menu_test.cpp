// The menu model without a display: what the bar offers, in German, and the stable action names
// and shortcuts that tests and the desktop's key presses rely on.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "shell/menu.hpp"

using namespace vorblin::shell;

namespace {

// Joins the sections of a menu into one list, in their order, so that a test can look at the items
// without minding the groups. A menu without sections, or with empty ones only, gives an empty
// list.
std::vector<MenuItem> items_of(const Menu& menu)
{
    std::vector<MenuItem> all;
    for (const auto& section : menu.sections)
        all.insert(all.end(), section.begin(), section.end());
    return all;
}

const Identity identity { "Vorblin Probe", "9.8.7", "de.example.probe" };

}  // namespace

TEST(Menu, BarCarriesTheProductMenuFirstAndTheGermanMenus)
{
    const auto bar = menu_model(identity);
    std::vector<std::string> titles;
    for (const auto& menu : bar)
        titles.push_back(menu.title);
    EXPECT_EQ(titles,
        (std::vector<std::string> { "Vorblin Probe", "Datei", "Bearbeiten", "Ansicht", "Fenster", "Hilfe" }));

    // About and quit are groups of their own, the about item names the product.
    const auto& product = bar.front();
    ASSERT_EQ(product.sections.size(), 2U);
    ASSERT_EQ(product.sections[0].size(), 1U);
    EXPECT_EQ(product.sections[0][0].label, "Über Vorblin Probe");
    EXPECT_EQ(product.sections[0][0].action, MenuAction::About);
    ASSERT_EQ(product.sections[1].size(), 1U);
    EXPECT_EQ(product.sections[1][0].label, "Beenden");
    EXPECT_EQ(product.sections[1][0].action, MenuAction::Quit);

    const auto edit = items_of(bar[2]);
    std::vector<std::string> labels;
    for (const auto& item : edit)
        labels.push_back(item.label);
    EXPECT_EQ(labels,
        (std::vector<std::string> { "Rückgängig", "Wiederholen", "Ausschneiden", "Kopieren", "Einfügen",
            "Alles auswählen", "Suchen …", "Weitersuchen", "Rückwärts suchen" }));
    EXPECT_TRUE(items_of(bar.back()).empty());
}

TEST(Menu, EveryActionHasOneStableNameAndAPlaceInTheBar)
{
    // A set, so an action that the bar offers in two places still counts once in the size
    // comparison below.
    std::set<MenuAction> in_bar;
    for (const auto& menu : menu_model(identity))
        for (const auto& item : items_of(menu))
            in_bar.insert(item.action);
    std::set<std::string_view> names;
    for (auto action : menu_actions()) {
        const auto name = action_name(action);
        EXPECT_FALSE(name.empty());
        // insert() reports false in `second` when the name is already taken, so two actions with
        // one name fail here.
        EXPECT_TRUE(names.insert(name).second) << name;
        // The way back: looking up the name has to give the action it came from.
        EXPECT_EQ(menu_action(name), action) << name;
        EXPECT_TRUE(in_bar.contains(action)) << name;
    }
    // Each listed action was found in the bar above, so equal sizes mean that the bar offers
    // nothing that is missing from the list.
    EXPECT_EQ(in_bar.size(), menu_actions().size());
    // The names that tests and the desktop's key presses reach the application by.
    EXPECT_EQ(menu_action("quit"), MenuAction::Quit);
    EXPECT_EQ(menu_action("close-window"), MenuAction::CloseWindow);
    EXPECT_EQ(menu_action("fullscreen"), MenuAction::Fullscreen);
    // Names match as a whole: a prefixed or empty name gives no action, not a default one.
    EXPECT_EQ(menu_action("app.quit"), std::nullopt);
    EXPECT_EQ(menu_action(""), std::nullopt);
}

TEST(Menu, ShortcutsAreTheShellsOwnAndLeaveEditingKeysToThePage)
{
    // Which key does what: the same on every window (page_keys.hpp says on which page).
    using Key = std::tuple<MenuAction, std::string>;
    std::vector<Key> found;
    for (const auto& shortcut : shortcuts())
        found.emplace_back(shortcut.action,
            std::string(shortcut.primary_modifier ? "Primary+" : "") + (shortcut.alt_modifier ? "Alt+" : "")
                + (shortcut.shift_modifier ? "Shift+" : "") + std::string(shortcut.key));
    using enum MenuAction;
    EXPECT_EQ(found,
        (std::vector<Key> { { Quit, "Primary+q" }, { CloseWindow, "Primary+w" }, { Fullscreen, "F11" },
            { Print, "Primary+p" }, { Find, "Primary+f" }, { FindNext, "F3" }, { FindPrevious, "Shift+F3" },
            { Back, "Alt+Left" }, { Forward, "Alt+Right" }, { Reload, "F5" }, { Reload, "Primary+r" } }));
    // Zoom stays off: no key of the shell zooms, and none takes a key twice.
    std::set<std::string> keys;
    for (const auto& [action, key] : found) {
        EXPECT_TRUE(keys.insert(key).second) << key;
        for (const char* zoom : { "plus", "minus", "equal", "0" })
            EXPECT_FALSE(key.ends_with(zoom)) << key;
    }
}
