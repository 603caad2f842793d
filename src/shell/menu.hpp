// The menu bar as a model: menus, their sections, German labels, what each item does, and the
// keyboard shortcuts. Each toolkit layer renders it with its own widgets and carries out the
// actions; the names are the stable handles that tests and the desktop's key presses reach.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace vorblin::shell {

enum class MenuAction {
    About,
    Quit,
    CloseWindow,
    Minimize,
    Maximize,    // toggles
    Fullscreen,  // toggles
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    // What a browser's app window offers for the page (page_keys.hpp says which page).
    Print,
    Find,
    FindNext,
    FindPrevious,
    Back,
    Forward,
    Reload,
    // Takes back the user's trust in the certificate of the window's server (cert_withdraw.hpp).
    WithdrawTrust,
};

struct MenuItem {
    std::string label;
    MenuAction action;
};

// A menu of the bar; its sections are shown apart from each other (a separator between them).
struct Menu {
    std::string title;
    std::vector<std::vector<MenuItem>> sections;
};

// The bar from left to right, the product's own menu first.
std::vector<Menu> menu_model(const Identity& identity);

// Every action, each once.
std::vector<MenuAction> menu_actions();
// The action's stable name ("quit", "close-window", …) and the action of a name.
std::string_view action_name(MenuAction action);
std::optional<MenuAction> menu_action(std::string_view name);

// A keyboard shortcut: `key` alone, or with the platform's primary modifier (Control here,
// Command on macOS), the Alt key (Option) and Shift. Editing keys are the web view's own, so a
// text field keeps its usual behaviour; only these are the shell's. An action may have several.
struct Shortcut {
    MenuAction action;
    bool primary_modifier;
    std::string_view key;  // a lower-case letter or a key's name ("F11", "Left")
    bool alt_modifier = false;
    bool shift_modifier = false;
};
std::span<const Shortcut> shortcuts();

}  // namespace vorblin::shell
