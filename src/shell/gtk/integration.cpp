/*
 * Adds the program's icon folder to the theme and decides which network session a web view uses.
 * The decision rests on is_loopback_url: launcher windows, loopback addresses and URLs other than
 * http or https go to the session without a proxy, the rest to a second session made on demand.
 * When a view's session does not fit a new URL, replace_view can swap in another view at the same
 * place.
 */
#include "shell/gtk/integration.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace vorblin::shell::gtk {

bool add_installed_icons(const std::filesystem::path& executable)
{
    std::error_code error;
    // Three steps up from the resolved file: /opt/x/lib/vorblin/prog gives /opt/x, then
    // /opt/x/share/icons. Resolving symlinks first matters, as a link in a bin folder would lead
    // to another prefix.
    auto icons
        = std::filesystem::weakly_canonical(executable, error).parent_path().parent_path().parent_path()
        / "share" / "icons";
    if (error || !std::filesystem::is_directory(icons, error))
        return false;
    auto* display = gdk_display_get_default();
    if (!display)
        return false;
    auto* theme = gtk_icon_theme_get_for_display(display);
    GCharPtr wanted(g_strdup(icons.c_str()));
    std::unique_ptr<char*, FreeWith<g_strfreev>> paths(gtk_icon_theme_get_search_path(theme));
    // A folder already on the search path is not added twice, and still counts as success.
    for (char** path = paths.get(); path && *path; ++path)
        if (g_str_equal(*path, wanted.get()))
            return true;
    gtk_icon_theme_add_search_path(theme, wanted.get());
    return true;
}

bool is_loopback_url(std::string_view url)
{
    std::unique_ptr<GUri, FreeWith<g_uri_unref>> parsed(
        g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NON_DNS, nullptr));
    const char* raw = parsed ? g_uri_get_host(parsed.get()) : nullptr;
    if (!raw || !*raw)
        return false;
    std::string host(raw);
    for (auto& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A fully qualified name may end in a dot, so "localhost." is treated like "localhost".
    if (host.ends_with('.'))
        host.pop_back();
    if (host == "localhost" || host.ends_with(".localhost"))
        return true;
    GRef<GInetAddress> address = GRef<GInetAddress>::adopt(g_inet_address_new_from_string(host.c_str()));
    if (!address)
        return false;
    if (g_inet_address_get_is_loopback(address.get()))
        return true;
    // ::ffff:127.x.y.z reaches the IPv4 loopback as well.
    if (g_inet_address_get_family(address.get()) == G_SOCKET_FAMILY_IPV6) {
        const auto* bytes = g_inet_address_to_bytes(address.get());
        static const guint8 mapped[12] = { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff };
        return std::equal(mapped, mapped + 12, bytes) && bytes[12] == 127;
    }
    return false;
}

WebKitWebView* replace_view(WebKitWebView* old, WebKitWebView* fresh)
{
    // The old view must still sit in a GtkBox here.
    auto* box = GTK_BOX(gtk_widget_get_parent(GTK_WIDGET(old)));
    int width = -1, height = -1;
    gtk_widget_get_size_request(GTK_WIDGET(old), &width, &height);
    gtk_widget_set_size_request(GTK_WIDGET(fresh), width, height);
    gtk_widget_set_hexpand(GTK_WIDGET(fresh), TRUE);
    gtk_widget_set_vexpand(GTK_WIDGET(fresh), TRUE);
    // Inserted while the old view still marks the position. The removal then drops the box's
    // reference, so the old view may be gone afterwards.
    gtk_box_insert_child_after(box, GTK_WIDGET(fresh), GTK_WIDGET(old));
    gtk_box_remove(box, GTK_WIDGET(old));
    return fresh;
}

NetworkSessions::NetworkSessions(
    std::string_view identifier, const std::optional<std::filesystem::path>& test_dir)
    : places_(private_web_data(identifier, test_dir))
{
    // A session made here is owned outright, while the default one is borrowed and needs a
    // reference of its own.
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

namespace {

bool is_web_url(std::string_view url)
{
    // Interned and in lower case.
    const char* scheme = g_uri_peek_scheme(std::string(url).c_str());
    return scheme && (g_str_equal(scheme, "http") || g_str_equal(scheme, "https"));
}

}  // namespace

WebKitNetworkSession* NetworkSessions::for_window(const WindowSpec& blueprint)
{
    if (blueprint.launcher || !is_web_url(blueprint.url) || is_loopback_url(blueprint.url))
        return local();
    return remote();
}

bool NetworkSessions::fits(WebKitNetworkSession* session, const WindowSpec& blueprint, std::string_view url)
{
    // Other schemes never reach the network (a file: URL is refused anyway): the view stays.
    if (blueprint.launcher || !is_web_url(url))
        return true;
    return (session == local_.get()) == is_loopback_url(url);
}

}  // namespace vorblin::shell::gtk
