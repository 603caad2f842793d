// Windows by label: the Windows interface carried onto the main loop, the window table, and
// each window with its menu bar and web view, sized for the page it shows and set up by the
// page rules.
#include "shell/bridge.hpp"
#include "shell/gtk/focus_wrap.hpp"
#include "shell/gtk/head_start.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/page_keys.hpp"
#include "shell/gtk/pages.hpp"
#include "shell/gtk/rendering.hpp"

namespace vorblin::shell::gtk {

template <class Act> bool ShellWindows::on_window(std::string_view label, Act act)
{
    return shell_.gate().call([&] {
        auto* entry = shell_.find(label);
        if (entry)
            act(*entry);
        return entry != nullptr;
    });
}

bool ShellWindows::exists(std::string_view label)
{
    return on_window(label, [](WindowEntry&) {});
}

bool ShellWindows::show(std::string_view label)
{
    return on_window(label, [](WindowEntry& entry) {
        gtk_window_unminimize(entry.window);
        gtk_widget_set_visible(GTK_WIDGET(entry.window), TRUE);
    });
}

bool ShellWindows::focus(std::string_view label)
{
    return on_window(label, [](WindowEntry& entry) {
        gtk_window_present(entry.window);
        gtk_widget_grab_focus(GTK_WIDGET(entry.view));
    });
}

bool ShellWindows::close(std::string_view label)
{
    return on_window(label, [this](WindowEntry& entry) {
        // The shell's own close (a start that moves the server elsewhere) asks no page.
        close_window_asking(shell_, entry.window, CloseRequest::Program);
    });
}

bool ShellWindows::navigate(std::string_view label, std::string_view url)
{
    return on_window(label, [&](WindowEntry& entry) { shell_.load(entry, url); });
}

bool ShellWindows::create(const WindowSpec& blueprint)
{
    return shell_.gate().call([&] { return shell_.create_window(blueprint); });
}

bool ShellWindows::set_activation_token(std::string_view label, std::string_view token)
{
    return on_window(label, [&](WindowEntry& entry) { apply_activation_token(entry.window, token); });
}

WindowEntry* GtkShell::find(std::string_view label)
{
    auto it = windows_by_label_.find(label);
    return it == windows_by_label_.end() ? nullptr : &it->second;
}

WindowEntry* GtkShell::find_by_view(WebKitWebView* view)
{
    for (auto& [label, entry] : windows_by_label_)
        if (entry.view == view)
            return &entry;
    return nullptr;
}

WindowEntry* GtkShell::find_by_window(GtkWindow* window)
{
    for (auto& [label, entry] : windows_by_label_)
        if (entry.window == window)
            return &entry;
    return nullptr;
}

void GtkShell::forget_window(GtkWindow* window)
{
    if (auto* entry = find_by_window(window))
        windows_by_label_.erase(entry->blueprint.label);
}

void GtkShell::window_destroy_cb(GtkWidget* window, gpointer self)
{
    static_cast<GtkShell*>(self)->forget_window(GTK_WINDOW(window));
}

bool GtkShell::create_window(const WindowSpec& blueprint)
{
    if (blueprint.label.empty() || find(blueprint.label))
        return false;
    auto* window = GTK_WINDOW(gtk_application_window_new(application_.get()));
    gtk_window_set_title(window, blueprint.title.c_str());
    gtk_window_set_resizable(window, blueprint.resizable);

    auto* view = new_web_view(blueprint);
    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    auto* bar = gtk_popover_menu_bar_new_from_model(menubar_.get());
    gtk_box_append(GTK_BOX(box), bar);
    gtk_box_append(GTK_BOX(box), GTK_WIDGET(view));
    gtk_widget_set_vexpand(GTK_WIDGET(view), TRUE);
    gtk_widget_set_hexpand(GTK_WIDGET(view), TRUE);
    gtk_window_set_child(window, box);
    keep_focus_in_page(window, view);
    ask_before_closing(*this, window);
    // Only the main window keeps its size for the next run.
    const auto place = sessions_.private_dir();
    size_window(window, view, bar, blueprint,
        blueprint.launcher && place ? (*place / "main-window-state").string() : std::string());
    windows_by_label_.emplace(blueprint.label, WindowEntry { blueprint, window, view });
    furnish_window(*this, window, box, bar);
    g_signal_connect(window, "destroy", G_CALLBACK(window_destroy_cb), this);

    // Loading before presenting shortens the time to a visible page. A window may also be
    // created empty and navigated later.
    if (!blueprint.url.empty())
        webkit_web_view_load_uri(view, blueprint.url.c_str());
    gtk_window_present(window);
    return true;
}

void GtkShell::load(WindowEntry& entry, std::string_view url)
{
    // A server window that moves between this computer and a remote server changes its
    // network session, which only a new view can do.
    if (!sessions_.fits(webkit_web_view_get_network_session(entry.view), entry.blueprint, url)) {
        auto blueprint = entry.blueprint;
        blueprint.url = url;
        entry.view = replace_view(entry.view, new_web_view(blueprint));
    }
    webkit_web_view_load_uri(entry.view, std::string(url).c_str());
}

WebKitWebView* GtkShell::new_web_view(const WindowSpec& blueprint)
{
    // The view takes its own references to settings and content manager; ours go with these.
    auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    apply_rendering(settings.get());
    const ViewPolicy policy = view_policy();
    webkit_settings_set_enable_javascript(settings.get(), policy.javascript);
    webkit_settings_set_enable_fullscreen(settings.get(), policy.fullscreen);
    webkit_settings_set_javascript_can_open_windows_automatically(
        settings.get(), policy.script_opens_windows);

    auto content = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    UserScriptPtr bridge(
        webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), bridge.get());
    if (blueprint.launcher)
        add_frame_links(*this, settings.get(), content.get());

    auto* view = make_web_view(context_.get(), sessions_.for_window(blueprint), settings.get(), content.get(),
        blueprint.launcher ? std::move(launcher_process_) : GRef<WebKitWebView>());
    // The error page's own links first, so that they never meet the link and page rules; then
    // links, so that the page rules decide only about what stays in the view.
    guard_failed_loads(*this, view, blueprint);
    guard_links(*this, view);
    guard_view(*this, view, blueprint);
    render_page_dialogs(*this, view);
    if (options_.observer)
        options_.observer->view_created(view);

    if (!accepts_file_drops(view_role(blueprint))) {
        // Without its drop target the view takes no drops at all.
        auto controllers = GRef<GListModel>::adopt(gtk_widget_observe_controllers(GTK_WIDGET(view)));
        std::vector<GRef<GtkEventController>> drop_targets;
        for (guint i = 0, n = g_list_model_get_n_items(controllers.get()); i < n; ++i) {
            auto controller = GRef<GtkEventController>::adopt(
                GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers.get(), i)));
            if (GTK_IS_DROP_TARGET_ASYNC(controller.get()))
                drop_targets.push_back(controller);
        }
        controllers.reset();
        for (const auto& controller : drop_targets)
            gtk_widget_remove_controller(GTK_WIDGET(view), controller.get());
    }
    return view;
}

}  // namespace vorblin::shell::gtk
