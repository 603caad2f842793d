/*
 * Keeps the menu bar's content and the lookups over it, without drawing a menu or carrying out an
 * action. Two constant tables hold the action names and the shortcuts, while the menus are built
 * anew on each call because they carry the product's name. The action value ties them together: a
 * menu item or shortcut yields an action, and the name table turns it into a string and back.
 */
#include "shell/menu.hpp"

#include <utility>

#include "shell/cert_withdraw.hpp"

namespace vorblin::shell {

namespace {

// Both lookups and the list of actions read this one table, so an action without a row would get
// an empty name and could not be found by one. The lookups stop at the first match, so each action
// and each name must stand here once.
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
    { MenuAction::Print, "print" },
    { MenuAction::Find, "find" },
    { MenuAction::FindNext, "find-next" },
    { MenuAction::FindPrevious, "find-previous" },
    { MenuAction::Back, "back" },
    { MenuAction::Forward, "forward" },
    { MenuAction::Reload, "reload" },
    { MenuAction::WithdrawTrust, "withdraw-certificate-trust" },
};

// The fields after the key are Alt, then Shift, so Shift+F3 has to spell out false for Alt before
// its true.
constexpr Shortcut keys[] = {
    { MenuAction::Quit, true, "q" },
    { MenuAction::CloseWindow, true, "w" },
    { MenuAction::Fullscreen, false, "F11" },
    { MenuAction::Print, true, "p" },
    { MenuAction::Find, true, "f" },
    { MenuAction::FindNext, false, "F3" },
    { MenuAction::FindPrevious, false, "F3", false, true },
    { MenuAction::Back, false, "Left", true },
    { MenuAction::Forward, false, "Right", true },
    { MenuAction::Reload, false, "F5" },
    { MenuAction::Reload, true, "r" },
};

}  // namespace

std::vector<Menu> menu_model(const Identity& identity)
{
    using enum MenuAction;
    // Closing the window is offered in two menus with the same action. The help menu has no
    // sections, so a renderer must cope with an empty list.
    return {
        // The product menu keeps its two groups apart.
        { identity.product_name,
            { { { "Über " + identity.product_name, About } }, { { "Beenden", Quit } } } },
        { "Datei", { { { "Drucken …", Print } }, { { "Fenster schließen", CloseWindow } } } },
        { "Bearbeiten",
            { { { "Rückgängig", Undo }, { "Wiederholen", Redo }, { "Ausschneiden", Cut },
                  { "Kopieren", Copy }, { "Einfügen", Paste }, { "Alles auswählen", SelectAll } },
                { { "Suchen …", Find }, { "Weitersuchen", FindNext },
                    { "Rückwärts suchen", FindPrevious } } } },
        { "Ansicht",
            { { { "Zurück", Back }, { "Vorwärts", Forward }, { "Neu laden", Reload } },
                { { "Vollbild", Fullscreen } }, { { std::string(withdraw_label_none), WithdrawTrust } } } },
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

std::optional<MenuAction> menu_action(std::string_view name)
{
    for (const auto& [action, candidate] : names)
        if (candidate == name)
            return action;
    return std::nullopt;
}

std::span<const Shortcut> shortcuts()
{
    // The table has static storage, so the span stays valid after the call.
    return keys;
}

}  // namespace vorblin::shell
