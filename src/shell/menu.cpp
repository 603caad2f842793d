/*
 * Supplies the content of the menu bar and translates between actions and their names. The table
 * of names serves the lookups in both directions and the list of actions, while the shortcuts have
 * a table of their own. An action without a row in names gets an empty name and is missing from
 * menu_actions(), so a new MenuAction needs a row there as well as a place in the model.
 */
#include "shell/menu.hpp"

#include <utility>

namespace vorblin::shell {

namespace {

constexpr std::pair<MenuAction, std::string_view> names[] = {
    { MenuAction::About, "about" },
    { MenuAction::Quit, "quit" },
    { MenuAction::CloseWindow, "close-window" },
    { MenuAction::Minimize, "minimize" },
    { MenuAction::Maximize, "maximize" },
    { MenuAction::Fullscreen, "fullscreen" },
    { MenuAction::Undo, "undo" },
    { MenuAction::Redo, "redo" },
    { MenuAction::Cut, "cut" },
    { MenuAction::Copy, "copy" },
    { MenuAction::Paste, "paste" },
    { MenuAction::SelectAll, "select-all" },
};

constexpr Shortcut keys[] = {
    { MenuAction::Quit, true, "q" },
    { MenuAction::CloseWindow, true, "w" },
    { MenuAction::Fullscreen, false, "F11" },
};

}  // namespace

std::vector<Menu> menu_model(const Identity& identity)
{
    using enum MenuAction;
    // The braces nest as menu, sections, items: the first menu has two sections of one item,
    // "Bearbeiten" one section of six, and "Hilfe" none.
    return {
        // The product menu keeps its two groups apart.
        { identity.product_name,
            { { { "Über " + identity.product_name, About } }, { { "Beenden", Quit } } } },
        { "Datei", { { { "Fenster schließen", CloseWindow } } } },
        { "Bearbeiten",
            { { { "Rückgängig", Undo }, { "Wiederholen", Redo }, { "Ausschneiden", Cut },
                { "Kopieren", Copy }, { "Einfügen", Paste }, { "Alles auswählen", SelectAll } } } },
        { "Ansicht", { { { "Vollbild", Fullscreen } } } },
        { "Fenster",
            { { { "Minimieren", Minimize }, { "Maximieren", Maximize },
                { "Fenster schließen", CloseWindow } } } },
        { "Hilfe", {} },
    };
}

std::vector<MenuAction> menu_actions()
{
    std::vector<MenuAction> actions;
    for (const auto& [action, name] : names)
        actions.push_back(action);
    return actions;
}

std::string_view action_name(MenuAction action)
{
    for (const auto& [candidate, name] : names)
        if (candidate == action)
            return name;
    return {};
}

// The match is exact and case-sensitive: "quit" gives Quit, while "Quit" gives nullopt.
std::optional<MenuAction> menu_action(std::string_view name)
{
    for (const auto& [action, candidate] : names)
        if (candidate == name)
            return action;
    return std::nullopt;
}

// The span refers to a constant table with static storage, so it stays valid for the whole run.
std::span<const Shortcut> shortcuts()
{
    return keys;
}

}  // namespace vorblin::shell
