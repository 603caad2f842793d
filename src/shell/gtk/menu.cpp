// The menu bar and its actions in GTK: shell::menu_model() as a GMenu shown at the top of every
// window, each MenuAction as an application action, the shortcuts as accelerators.
#include "shell/menu.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/page_keys.hpp"
#include "shell/gtk/pages.hpp"

namespace vorblin::shell::gtk {

namespace {

// GTK exposes an application's actions to its widgets under the prefix "app.", so menu items and
// accelerators need this form, while install_actions registers the bare action_name().
std::string detailed_name(MenuAction action)
{
    return "app." + std::string(action_name(action));
}

// GMenu copies the label and the action name, so the temporary strings may go after each call.
void append_items(GMenu* menu, const std::vector<MenuItem>& items)
{
    for (const auto& item : items)
        g_menu_append(menu, item.label.c_str(), detailed_name(item.action).c_str());
}

// Asks the window for its state on each call, so a change made through the window manager counts
// as well.
void toggle_maximized(GtkWindow* window)
{
    if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
    else
        gtk_window_maximize(window);
}

void toggle_fullscreen(GtkWindow* window)
{
    if (gtk_window_is_fullscreen(window))
        gtk_window_unfullscreen(window);
    else
        gtk_window_fullscreen(window);
}

}  // namespace

// Null while the application has no window; callers have to check.
GtkWindow* GtkShell::active_window() const
{
    return gtk_application_get_active_window(application_.get());
}

// Null when the active window has no entry in the window table, and edit() then does nothing.
WebKitWebView* GtkShell::active_view()
{
    auto* entry = find_by_window(active_window());
    return entry ? entry->view : nullptr;
}

void GtkShell::edit(const char* command)
{
    if (auto* view = active_view())
        webkit_web_view_execute_editing_command(view, command);
}

// The target is looked up when the action fires, not when the menu is built, so one
// application-wide action serves whichever window is active then.
void GtkShell::run_action(MenuAction action)
{
    auto* window = active_window();
    switch (action) {
    case MenuAction::About:
        gtk_show_about_dialog(window, "program-name", config_.identity.product_name.c_str(), "version",
            config_.identity.version.c_str(), "logo-icon-name", config_.identity.identifier.c_str(), nullptr);
        return;
    case MenuAction::Quit:
        quit_asking(*this);
        return;
    case MenuAction::CloseWindow:
        // Closing emits close-request first, so a handler can still keep the window open;
        // gtk_window_destroy() would skip that.
        if (window)
            gtk_window_close(window);
        return;
    case MenuAction::Minimize:
        if (window)
            gtk_window_minimize(window);
        return;
    case MenuAction::Maximize:
        if (window)
            toggle_maximized(window);
        return;
    case MenuAction::Fullscreen:
        if (window)
            toggle_fullscreen(window);
        return;
    case MenuAction::Undo:
        return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case MenuAction::Redo:
        return edit(WEBKIT_EDITING_COMMAND_REDO);
    case MenuAction::Cut:
        return edit(WEBKIT_EDITING_COMMAND_CUT);
    case MenuAction::Copy:
        return edit(WEBKIT_EDITING_COMMAND_COPY);
    case MenuAction::Paste:
        return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case MenuAction::SelectAll:
        return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case MenuAction::Print:
    case MenuAction::Find:
    case MenuAction::FindNext:
    case MenuAction::FindPrevious:
    case MenuAction::Back:
    case MenuAction::Forward:
    case MenuAction::Reload:
        return run_page_action(*this, window, action);
    case MenuAction::WithdrawTrust:
        return withdraw_certificate_trust(*this, window);
    }
}

void GtkShell::install_actions()
{
    for (auto item : menu_actions()) {
        const std::string name(action_name(item));
        // Adopts the reference that g_simple_action_new() returns. The action map takes its own,
        // so the action outlives this loop pass.
        auto action = GRef<GSimpleAction>::adopt(g_simple_action_new(name.c_str(), nullptr));
        g_signal_connect(action.get(), "activate",
            G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
                // One handler serves all actions: the name set above is turned back into its
                // MenuAction, and a name without one is ignored.
                if (auto which = menu_action(g_action_get_name(G_ACTION(action))))
                    static_cast<GtkShell*>(data)->run_action(*which);
            }),
            this);
        g_action_map_add_action(G_ACTION_MAP(application_.get()), G_ACTION(action.get()));
    }
    // An action's keys are set together: each call replaces the ones before.
    std::map<MenuAction, std::vector<std::string>> accels;
    // Shortcuts of the same action collect in one list. A shortcut with the primary and shift
    // modifiers and the key "z" becomes "<Control><Shift>z".
    for (const auto& shortcut : shortcuts())
        accels[shortcut.action].push_back(std::string(shortcut.primary_modifier ? "<Control>" : "")
            + (shortcut.alt_modifier ? "<Alt>" : "") + (shortcut.shift_modifier ? "<Shift>" : "")
            + std::string(shortcut.key));
    for (const auto& [action, keys] : accels) {
        std::vector<const char*> list;
        for (const auto& key : keys)
            list.push_back(key.c_str());
        // GTK reads the array up to a null pointer. The other pointers borrow from `keys`, which
        // outlives the call.
        list.push_back(nullptr);
        gtk_application_set_accels_for_action(application_.get(), detailed_name(action).c_str(), list.data());
    }
}

// Only builds the model and keeps it in menubar_. Items refer to their actions by name, so neither
// install function needs the other to have run first.
void GtkShell::install_menu()
{
    auto menubar = GRef<GMenu>::adopt(g_menu_new());
    for (const auto& model : menu_model(config_.identity)) {
        auto menu = GRef<GMenu>::adopt(g_menu_new());
        // One group needs no section of its own.
        if (model.sections.size() == 1) {
            append_items(menu.get(), model.sections.front());
        } else {
            for (const auto& items : model.sections) {
                // Sections carry no label; GTK sets them apart with a separator.
                auto section = GRef<GMenu>::adopt(g_menu_new());
                append_items(section.get(), items);
                g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
            }
        }
        g_menu_append_submenu(menubar.get(), model.title.c_str(), G_MENU_MODEL(menu.get()));
    }
    // Takes a second reference, because the local one is released when this function returns.
    menubar_ = GRef<GMenuModel>::retain(G_MENU_MODEL(menubar.get()));
}

}  // namespace vorblin::shell::gtk
