/*
 * Connects the shell to the desktop at three points: the icon theme's search path, the swapping of
 * one web view for another inside its box, and the choice of network session. NetworkSessions
 * builds its local session at construction and its remote one on first demand, placing the remote
 * data below the local session's directories. for_window() picks a session for a new view, and
 * fits() later applies the same rule family to a session already in use.
 */
#include "shell/gtk/integration.hpp"

#include <gtk/gtk.h>

#include <string>

#include "shell/network_rule.hpp"

namespace vorblin::shell::gtk {

bool add_installed_icons(const std::filesystem::path& executable)
{
    std::error_code error;
    // Links are resolved first, so a link elsewhere still leads to the real prefix:
    // /opt/v/lib/vorblin/app climbs to /opt/v, giving /opt/v/share/icons.
    auto icons
        = std::filesystem::weakly_canonical(executable, error).parent_path().parent_path().parent_path()
        / "share" / "icons";
    // A failed resolution yields an empty path, which would leave a relative share/icons looked up
    // in the working directory, so the error is tested first.
    if (error || !std::filesystem::is_directory(icons, error))
        return false;
    auto* display = gdk_display_get_default();
    if (!display)
        return false;
    auto* theme = gtk_icon_theme_get_for_display(display);
    GCharPtr wanted(g_strdup(icons.c_str()));
    std::unique_ptr<char*, FreeWith<g_strfreev>> paths(gtk_icon_theme_get_search_path(theme));
    // A repeated call finds the folder already listed and adds no duplicate.
    for (char** path = paths.get(); path && *path; ++path)
        if (g_str_equal(*path, wanted.get()))
            return true;
    gtk_icon_theme_add_search_path(theme, wanted.get());
    return true;
}

WebKitWebView* replace_view(WebKitWebView* old, WebKitWebView* fresh)
{
    // `old` must be a direct child of a GtkBox.
    auto* box = GTK_BOX(gtk_widget_get_parent(GTK_WIDGET(old)));
    int width = -1, height = -1;
    gtk_widget_get_size_request(GTK_WIDGET(old), &width, &height);
    gtk_widget_set_size_request(GTK_WIDGET(fresh), width, height);
    gtk_widget_set_hexpand(GTK_WIDGET(fresh), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(fresh), TRUE);
    // `old` marks the position, so it has to stay in the box until `fresh` is inserted; removing
    // it may destroy it.
    gtk_box_insert_child_after(box, GTK_WIDGET(fresh), GTK_WIDGET(old));
    gtk_box_remove(box, GTK_WIDGET(old));
    return fresh;
}

NetworkSessions::NetworkSessions(
    std::string_view identifier, const std::optional<std::filesystem::path>& test_dir)
    : places_(private_web_data(identifier, test_dir))
{
    // A new session arrives with a reference to take over, while the default one is borrowed and
    // needs its own.
    if (places_)
        local_ = GRef<WebKitNetworkSession>::adopt(
            webkit_network_session_new(places_->data.c_str(), places_->cache.c_str()));
    else
        local_ = GRef<WebKitNetworkSession>::retain(webkit_network_session_get_default());
    webkit_network_session_set_proxy_settings(local_.get(), WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
}

WebKitNetworkSession* NetworkSessions::remote()
{
    if (remote_)
        return remote_.get();
    // Beside the launcher's data, so that a remote server's cookies and storage are kept apart
    // from the local workspace's.
    std::string data, cache;
    if (places_) {
        data = (places_->data / "server").string();
        cache = (places_->cache / "server").string();
    } else {
        auto* manager = webkit_network_session_get_website_data_manager(local_.get());
        data
            = (std::filesystem::path(webkit_website_data_manager_get_base_data_directory(manager)) / "server")
                  .string();
        cache = (std::filesystem::path(webkit_website_data_manager_get_base_cache_directory(manager))
            / "server")
                    .string();
    }
    remote_ = GRef<WebKitNetworkSession>::adopt(webkit_network_session_new(data.c_str(), cache.c_str()));
    // The system's proxy: the environment's variables and the desktop's settings, with their
    // ignore lists, as GIO's proxy resolver reads them.
    webkit_network_session_set_proxy_settings(remote_.get(), WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
    return remote_.get();
}

WebKitNetworkSession* NetworkSessions::for_window(const WindowSpec& blueprint)
{
    if (network_session_for(blueprint.launcher, blueprint.url) == NetworkSession::Local)
        return local();
    return remote();
}

bool NetworkSessions::fits(WebKitNetworkSession* session, const WindowSpec& blueprint, std::string_view url)
{
    // Any session other than the local one counts as remote, and the rule gets the `url` passed
    // in, not the blueprint's.
    return fits_network_session(
        session == local_.get() ? NetworkSession::Local : NetworkSession::Remote, blueprint.launcher, url);
}

}  // namespace vorblin::shell::gtk
