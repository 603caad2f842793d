// The shell on the user's desktop: its icon from wherever it is installed, the About dialog, and
// which network session (with or without the user's proxy) each window's view uses.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>

#include "config/config.hpp"
#include "fixture.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"
#include "shell/gtk/integration.hpp"

namespace vorblin::test {
namespace {

namespace testing = shell::gtk::testing;
namespace fs = std::filesystem;

// A prefix outside XDG_DATA_DIRS, laid out as `cmake --install` lays it out.
fs::path install_icons(const fs::path& prefix, const std::string& name)
{
    int copied = 0;
    for (const auto& size : fs::directory_iterator(VORBLIN_ICONS_DIR)) {
        auto source = size.path() / "apps" / "de.vorblin.vorblin.desktop.png";
        // Size directories without this picture are skipped; the count below catches a source
        // directory where too few have it.
        if (!fs::exists(source))
            continue;
        auto target = prefix / "share/icons/hicolor" / size.path().filename() / "apps";
        fs::create_directories(target);
        // Renamed on the way: the theme looks an icon up by its file name, so that must be the
        // name the caller asks for.
        fs::copy_file(source, target / (name + ".png"));
        ++copied;
    }
    EXPECT_GE(copied, 3);
    fs::create_directories(prefix / "lib/vorblin");
    // No executable is put here. Just its path matters, whose directory lies two levels below the
    // prefix that holds share/icons.
    return prefix / "lib/vorblin/vorblin";
}

// Opens "Über Vorblin" as its menu item does; the dialog, or null when none appears.
GtkAboutDialog* open_about_dialog(GuiApp& gui)
{
    if (!testing::activate_action(gui.app(), "about"))
        return nullptr;
    GtkAboutDialog* about = nullptr;
    // The result of the wait can be ignored: about stays null until a dialog is found, and that is
    // what the caller tests.
    gui.wait_until([&] {
        auto* toplevels = gtk_window_get_toplevels();
        for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i) {
            // g_list_model_get_item returns a new reference, which adopt takes over and drops
            // after each pass. The pointer kept in about is borrowed: GTK holds its top-level
            // windows until gtk_window_destroy, which the callers use.
            auto window = shell::GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(toplevels, i)));
            if (GTK_IS_ABOUT_DIALOG(window.get()))
                about = GTK_ABOUT_DIALOG(window.get());
        }
        return about != nullptr;
    });
    return about;
}

TEST(Integration, AboutDialogNamesTheProductAndItsVersion)
{
    ShellFixture fixture;
    // Replaces the fixture's test name and version with the shipped ones, before the app is built
    // from the config.
    fixture.config.identity.product_name = config::shell_config().identity.product_name;
    fixture.config.identity.version = config::shell_config().identity.version;
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        GtkAboutDialog* about = open_about_dialog(gui);
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(std::string(gtk_about_dialog_get_program_name(about)),
            config::shell_config().identity.product_name);
        EXPECT_EQ(std::string(gtk_about_dialog_get_version(about)), config::shell_config().identity.version);
        gtk_window_destroy(GTK_WINDOW(about));
    });
    EXPECT_EQ(status, 0);
}

TEST(Integration, WindowAndAboutDialogShowTheInstalledIcon)
{
    ShellFixture fixture;
    // A name no system theme has, so that only the prefix can provide it.
    const std::string name = "test.example.vorblin.icon" + std::to_string(::getpid());
    fixture.config.identity.identifier = name;
    // The expected paths are compared as strings, so symbolic links in the scratch path are
    // resolved here. canonical needs the directory to exist already.
    const fs::path prefix = fs::canonical(scratch_dir("icon-prefix"));
    testing::Options options;
    options.executable_path = install_icons(prefix, name);

    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        auto* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
        // Checked first because a lookup of an unknown name yields a placeholder image rather than
        // null.
        ASSERT_TRUE(gtk_icon_theme_has_icon(theme, name.c_str()));
        EXPECT_STREQ(gtk_window_get_default_icon_name(), name.c_str());
        auto resolved = [&](const char* icon, int size) {
            auto paintable = shell::GRef<GtkIconPaintable>::adopt(gtk_icon_theme_lookup_icon(
                theme, icon, nullptr, size, 1, GTK_TEXT_DIR_NONE, static_cast<GtkIconLookupFlags>(0)));
            auto file = shell::GRef<GFile>::adopt(gtk_icon_paintable_get_file(paintable.get()));
            // An icon with no file behind it gives an empty string, which matches no expected
            // path.
            shell::GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
            return std::string(path ? path.get() : "");
        };
        // Size 48 at scale 1 must come from the 48x48 directory, not from a scaled neighbour.
        EXPECT_EQ(resolved(name.c_str(), 48),
            (prefix / "share/icons/hicolor/48x48/apps" / (name + ".png")).string());

        // "Über Vorblin" shows the same icon, not the broken-image one.
        GtkAboutDialog* about = open_about_dialog(gui);
        ASSERT_NE(about, nullptr);
        const char* logo = gtk_about_dialog_get_logo_icon_name(about);
        ASSERT_NE(logo, nullptr);
        EXPECT_EQ(
            resolved(logo, 128), (prefix / "share/icons/hicolor/128x128/apps" / (name + ".png")).string());
        gtk_window_destroy(GTK_WINDOW(about));
    });
    EXPECT_EQ(status, 0);
}

TEST(Integration, RemoteServersGetTheProxySessionAndThisComputerNever)
{
    ShellFixture fixture;
    fixture.http.page("/anmelden", "<!doctype html><title>Anmeldung</title>");
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        // Reads the session from the view the window has now, so it must be asked again after a
        // navigate that may replace the view.
        auto session = [&](std::string_view label) {
            return webkit_web_view_get_network_session(testing::web_view(gui.app(), label));
        };
        auto* local = session("main");
        ASSERT_NE(local, nullptr);
        auto& windows = gui.app().windows();

        // A server on this computer shares the launcher's session, which has no proxy.
        auto blueprint = window_spec("server", fixture.http.url("/anmelden"), "Server");
        // A minimum size is set so that the check after the view is replaced can show the window
        // kept it.
        blueprint.min_width = 640;
        blueprint.min_height = 480;
        ASSERT_TRUE(windows.create(blueprint));
        EXPECT_EQ(session("server"), local);
        ASSERT_TRUE(gui.wait_loaded("server"));

        // A remote address needs the other session: the window keeps its place and gets a new view.
        auto* window = testing::window(gui.app(), "server");
        // Names under .invalid are reserved and do not resolve, so the test does not wait for a
        // load here; the new view and its address are checked right after navigate returns.
        ASSERT_TRUE(windows.navigate("server", "http://vorblin-test.invalid/anmelden"));
        auto* remote = session("server");
        // A WebKitGTK view gets its session when it is constructed and keeps it, so changing
        // sessions takes a new view.
        EXPECT_NE(remote, local);
        EXPECT_EQ(testing::window(gui.app(), "server"), window);
        EXPECT_EQ(testing::uri(gui.app(), "server"), "http://vorblin-test.invalid/anmelden");
        auto geometry = testing::geometry(gui.app(), "server");
        ASSERT_TRUE(geometry);
        EXPECT_EQ(std::pair(geometry->min_width, geometry->min_height), std::pair(640, 480));

        // Another remote address stays in that view; back on this computer, the local session.
        auto* view = testing::web_view(gui.app(), "server");
        ASSERT_TRUE(windows.navigate("server", "https://vorblin.example.de/"));
        EXPECT_EQ(testing::web_view(gui.app(), "server"), view);
        ASSERT_TRUE(windows.navigate("server", fixture.http.url("/anmelden")));
        EXPECT_EQ(session("server"), local);
        // Loading the page and reading its title shows that the view now in the window works, not
        // just that its session is right.
        ASSERT_TRUE(gui.wait_loaded("server"));
        EXPECT_EQ(eval_ok(gui, "server", "return document.title;"), "Anmeldung");
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorblin::test
