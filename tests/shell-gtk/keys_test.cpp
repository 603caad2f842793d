// The page keys, full screen, appearance and window size of real windows, each test on an X server
// of its own (so that its key presses reach only its windows, and its screen can be small), driven
// with real key presses and clicks through xdotool.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/x11_windows.hpp"

namespace vorblin::test {
namespace {

namespace fs = std::filesystem;
namespace testing = shell::gtk::testing;
using shell::Json;

ChildProcess::Options talking()
{
    ChildProcess::Options options;
    options.talk = true;
    return options;
}

// Runs a program to its end and returns what it printed; a failure is a test failure.
std::string run_tool(const std::string& program, const std::vector<std::string>& args)
{
    auto child = ChildProcess::start(program, args);
    if (!child) {
        ADD_FAILURE() << child.error();
        return "";
    }
    auto status = child->wait(60s);
    EXPECT_EQ(status, 0) << program;
    return child->output();
}

std::string xdotool(const std::vector<std::string>& args)
{
    return run_tool("/usr/bin/xdotool", args);
}

// An X server of the test's own, set as DISPLAY before the toolkit starts, with a window manager
// where full screen and maximising need one. -noreset: the server would reset whenever its last
// client leaves (each probe below, the shell's own probe before gtk_init) and refuse a client that
// connects meanwhile, the window manager or the toolkit.
class OwnDisplay {
public:
    OwnDisplay(const std::string& screen, bool window_manager)
    {
        auto server = ChildProcess::start("/usr/bin/Xvfb",
            { "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset" }, talking());
        if (!server) {
            ADD_FAILURE() << server.error();
            return;
        }
        server_ = std::move(*server);
        const auto number = server_.read_line(60s);
        if (number.empty()) {
            ADD_FAILURE() << "Xvfb gave no display";
            return;
        }
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // The server said it listens: a client that cannot reach it now says why.
        if (auto probe = ChildProcess::start("/usr/bin/xprop", { "-root", "-len", "0", "WM_NAME" });
            probe && probe->wait(30s) != 0)
            ADD_FAILURE() << "display :" << number << " does not answer: " << probe->output();
        // The session's accessibility bus would be started for this display and end with it,
        // under the other tests of the session.
        ::setenv("GTK_A11Y", "none", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        if (!window_manager)
            return;
        auto manager = ChildProcess::start("/usr/bin/openbox", { "--sm-disable" });
        if (!manager) {
            ADD_FAILURE() << manager.error();
            return;
        }
        manager_ = std::move(*manager);
        EXPECT_TRUE(vorblin::testing::eventually(
            [] {
                auto probe = ChildProcess::start("/usr/bin/xprop", { "-root", "_NET_SUPPORTING_WM_CHECK" });
                return probe && probe->wait(30s) == 0
                    && probe->output().find("window id") != std::string::npos;
            },
            60s));
    }
    ~OwnDisplay() { testing::close_display(); }
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

private:
    ChildProcess server_;
    ChildProcess manager_;
};

std::string unique_title(std::string_view what)
{
    return "Vorblin " + std::string(what) + " " + std::to_string(::getpid());
}

// Gives the window of `title` the keyboard focus, as a click on it would.
void focus_window(GuiApp& gui, const std::string& title)
{
    std::string window;
    ASSERT_TRUE(gui.wait_until(
        [&] {
            auto ids = vorblin::testing::mapped_windows(title);
            if (ids && !ids->empty())
                window = ids->front();
            return !window.empty();
        },
        60s));
    xdotool({ "windowactivate", "--sync", window });
    xdotool({ "windowfocus", "--sync", window });
}

void press(const std::string& keys)
{
    xdotool({ "key", "--clearmodifiers", keys });
}

// A page of the workspace or the server window that tells the launcher page whenever it loads.
std::string reporting_page(const std::string& body)
{
    return "<!doctype html><meta charset=\"utf-8\"><title>Seite</title><body>" + body
        + "<script>if (parent !== window) parent.postMessage({at: location.pathname}, '*');</script>";
}

const std::string alpha_body = "<p>Kontostand Alpha</p><p>Alpha zwei</p><p>noch ein alpha</p>";

// The real launcher page of the real configuration, with its workspace frame showing `url` as the
// launcher shows the local server; the page records what the frame reports in `frameLog`.
std::string show_workspace_js(const std::string& url)
{
    return "window.frameLog = [];"
           "addEventListener('message', e => frameLog.push(e.data));"
           "document.getElementById('setup').hidden = true;"
           "const w = document.getElementById('workspace');"
           "w.hidden = false; w.src = "
        + Json(url).dump() + "; return true;";
}

std::string frame_at(GuiApp& gui)
{
    auto at = gui.eval("main",
        "const last = window.frameLog && frameLog.filter(m => m.at).at(-1);"
        "return last ? last.at : '';");
    return at && at->is_string() ? at->get<std::string>() : "";
}

int frame_loads(GuiApp& gui)
{
    auto n = gui.eval("main", "return window.frameLog ? frameLog.filter(m => m.at).length : -1;");
    return n && n->is_number() ? n->get<int>() : -1;
}

shell::Config real_config(const std::string& title)
{
    auto config = config::shell_config();
    config.windows.at(0).title = title;
    return config;
}

bool find_shows(GuiApp& gui, std::string_view label, bool open, std::string_view status)
{
    auto bar = testing::find_bar(gui.app(), label);
    return bar && bar->open == open && (!open || bar->status == status);
}

std::string find_bar_text(GuiApp& gui, std::string_view label)
{
    auto bar = testing::find_bar(gui.app(), label);
    return bar ? bar->text + ": " + bar->status : "no find bar";
}

TEST(Keys, MainWindowFindsGoesBackReloadsAndPrintsInTheWorkspaceFrame)
{
    OwnDisplay display("1600x1100x24", true);
    HttpFixture http;
    http.page("/a", reporting_page(alpha_body));
    http.page("/b", reporting_page("<p>Zweite Seite</p>"));
    const auto title = unique_title("Tasten");
    GuiApp gui(real_config(title));
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_TRUE(gui.eval("main", show_workspace_js(http.url("/a"))));
        ASSERT_TRUE(gui.wait_until([&] { return frame_at(gui) == "/a"; }, 60s));
        focus_window(gui, title);

        // Find: the bar opens, counts the frame's matches (the launcher page has none), Return and
        // Shift+Return step, Escape closes it.
        press("ctrl+f");
        ASSERT_TRUE(gui.wait_until([&] { return find_shows(gui, "main", true, ""); }, 30s));
        ASSERT_TRUE(
            gui.wait_until([&] { return testing::focus_widget(gui.app(), "main") == "GtkText"; }, 30s))
            << testing::focus_widget(gui.app(), "main");
        xdotool({ "type", "--delay", "50", "alpha" });
        EXPECT_TRUE(gui.wait_until([&] { return find_shows(gui, "main", true, "3 Treffer"); }, 30s))
            << find_bar_text(gui, "main");
        press("Return");
        press("shift+Return");
        press("F3");
        EXPECT_TRUE(find_shows(gui, "main", true, "3 Treffer"));
        press("Escape");
        EXPECT_TRUE(gui.wait_until([&] { return find_shows(gui, "main", false, ""); }, 30s));
        press("ctrl+f");
        ASSERT_TRUE(
            gui.wait_until([&] { return testing::focus_widget(gui.app(), "main") == "GtkText"; }, 30s));
        xdotool({ "type", "--delay", "50", "xyzzy" });
        EXPECT_TRUE(gui.wait_until([&] { return find_shows(gui, "main", true, "Nicht gefunden"); }, 30s))
            << find_bar_text(gui, "main");
        // The engine's count of none comes after its failure to find, now and then in one go: the
        // bar still says so once the page has answered everything asked before.
        ASSERT_TRUE(gui.eval("main", "return true;"));
        EXPECT_TRUE(find_shows(gui, "main", true, "Nicht gefunden")) << find_bar_text(gui, "main");
        press("Escape");
        ASSERT_TRUE(gui.wait_until([&] { return find_shows(gui, "main", false, ""); }, 30s));

        // The frame's own history, while the launcher page stays as it is (a reload of it would
        // lose frameLog).
        ASSERT_TRUE(gui.eval("main",
            "document.getElementById('workspace').src = " + Json(http.url("/b")).dump() + "; return true;"));
        ASSERT_TRUE(gui.wait_until([&] { return frame_at(gui) == "/b"; }, 60s));
        press("alt+Left");
        EXPECT_TRUE(gui.wait_until([&] { return frame_at(gui) == "/a"; }, 60s)) << frame_at(gui);
        press("alt+Right");
        EXPECT_TRUE(gui.wait_until([&] { return frame_at(gui) == "/b"; }, 60s)) << frame_at(gui);
        for (const char* key : { "F5", "ctrl+r" }) {
            SCOPED_TRACE(key);
            const int before = frame_loads(gui);
            press(key);
            EXPECT_TRUE(gui.wait_until([&] { return frame_loads(gui) == before + 1; }, 60s))
                << frame_loads(gui);
            EXPECT_EQ(frame_at(gui), "/b");
        }
        EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");

        // Print: the frame's document, through the print dialog.
        testing::cancel_print_dialogs();
        press("ctrl+p");
        EXPECT_TRUE(gui.wait_until([] { return testing::print_dialogs_cancelled() == 1; }, 60s));
    });
    EXPECT_EQ(status, 0) << gui.build_error();
}

TEST(Keys, ServerWindowFindsGoesBackReloadsAndPrints)
{
    OwnDisplay display("1600x1100x24", true);
    HttpFixture http;
    http.page("/a", reporting_page(alpha_body));
    http.page("/b", reporting_page("<p>Zweite Seite</p>"));
    const auto title = unique_title("Server");
    GuiApp gui(real_config(unique_title("Haupt")));
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", http.url("/a"), title)));
        ASSERT_TRUE(gui.wait_loaded("server"));
        focus_window(gui, title);

        press("ctrl+f");
        ASSERT_TRUE(gui.wait_until([&] { return find_shows(gui, "server", true, ""); }, 30s));
        ASSERT_TRUE(
            gui.wait_until([&] { return testing::focus_widget(gui.app(), "server") == "GtkText"; }, 30s))
            << testing::focus_widget(gui.app(), "server");
        xdotool({ "type", "--delay", "50", "alpha" });
        EXPECT_TRUE(gui.wait_until([&] { return find_shows(gui, "server", true, "3 Treffer"); }, 30s));
        EXPECT_FALSE(testing::find_bar(gui.app(), "main")->open);
        press("Escape");
        ASSERT_TRUE(gui.wait_until([&] { return find_shows(gui, "server", false, ""); }, 30s));

        ASSERT_TRUE(gui.eval("server", "location.href = '/b'; return true;"));
        ASSERT_TRUE(gui.wait_until([&] { return testing::uri(gui.app(), "server") == http.url("/b"); }, 60s));
        ASSERT_TRUE(gui.wait_loaded("server"));
        press("alt+Left");
        EXPECT_TRUE(gui.wait_until([&] { return testing::uri(gui.app(), "server") == http.url("/a"); }, 60s));
        ASSERT_TRUE(gui.wait_loaded("server"));
        const auto hits = http.hits("/a");
        press("F5");
        EXPECT_TRUE(gui.wait_until([&] { return http.hits("/a") > hits; }, 60s));

        testing::cancel_print_dialogs();
        press("ctrl+p");
        EXPECT_TRUE(gui.wait_until([] { return testing::print_dialogs_cancelled() == 1; }, 60s));
    });
    EXPECT_EQ(status, 0) << gui.build_error();
}

// A page that goes full screen on a click and tells its parent what became of it.
const std::string full_screen_page
    = "<!doctype html><meta charset=\"utf-8\"><style>button{position:fixed;inset:0}</style>"
      "<button id=\"go\">Vollbild</button><script>"
      "const tell = () => parent.postMessage({full: !!document.fullscreenElement}, '*');"
      "document.addEventListener('fullscreenchange', tell);"
      "go.onclick = () => document.documentElement.requestFullscreen().catch(e => "
      "  parent.postMessage({full: String(e)}, '*'));"
      "parent.postMessage({at: location.pathname, enabled: document.fullscreenEnabled}, '*');"
      "</script>";

// A real click of the X server's pointer in the middle of the window's page.
void click_in(GuiApp& gui, std::string_view label)
{
    const auto id = testing::x11_window(gui.app(), label);
    const auto geometry = testing::geometry(gui.app(), label);
    ASSERT_TRUE(id != 0 && geometry);
    xdotool({ "mousemove", "--window", std::to_string(id), std::to_string(geometry->window_width / 2),
        std::to_string(geometry->window_height / 2 + 20), "click", "1" });
}

bool full_screen_without_menu_bar(GuiApp& gui, std::string_view label, bool full)
{
    return testing::geometry(gui.app(), label)->fullscreen == full
        && testing::menu_bar_visible(gui.app(), label) == !full;
}

// Clicks the full screen page in the frame of the window's page, waits for full screen without
// the menu bar, leaves it with Escape and checks what the frame reported (its page's `frameLog`).
// Between the click and full screen nothing may evaluate script in the window's page: WebKit drops
// the frame's transient activation when the UI process runs script in the main frame between the
// button's press and its release (a bare WebKitGTK view does the same), and the frame's request
// then fails for want of a gesture. The waits therefore look at the window only.
void full_screen_by_click(GuiApp& gui, std::string_view label)
{
    auto reports = [&] {
        auto log = gui.eval(label, "return frameLog.filter(m => 'full' in m);");
        return log ? *log : Json();
    };
    const auto before = reports().size();
    ASSERT_TRUE(full_screen_without_menu_bar(gui, label, false));
    // A click that reached nothing (the frame reported nothing, under heavy load) is repeated; a
    // refused request is the fault the test looks for.
    for (int attempt = 0; attempt < 4; ++attempt) {
        ASSERT_NO_FATAL_FAILURE(click_in(gui, label));
        if (gui.wait_until([&] { return full_screen_without_menu_bar(gui, label, true); }, 20s))
            break;
        const auto log = reports();
        ASSERT_EQ(log.size(), before) << log.dump();
    }
    ASSERT_TRUE(full_screen_without_menu_bar(gui, label, true)) << reports().dump();
    press("Escape");
    ASSERT_TRUE(gui.wait_until([&] { return full_screen_without_menu_bar(gui, label, false); }, 60s));
    ASSERT_TRUE(gui.wait_until([&] { return reports().size() >= before + 2; }, 60s)) << reports().dump();
    const auto log = reports();
    EXPECT_EQ(Json(std::vector<Json>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end())),
        Json::parse(R"([{"full": true}, {"full": false}])"));
}

TEST(Keys, FramesMayGoFullScreenAndTheMenuBarLeavesTheScreen)
{
    OwnDisplay display("1600x1100x24", true);
    HttpFixture http;
    http.page("/full", full_screen_page);
    // The server's page with a frame of another origin, as a server's interface may embed one.
    HttpFixture other;
    other.page("/full", full_screen_page);
    http.page("/outer",
        "<!doctype "
        "html><style>body{margin:0}iframe{position:fixed;inset:0;width:100%;height:100%;border:0}</style>"
        "<script>window.frameLog = []; addEventListener('message', e => frameLog.push(e.data));</script>"
        "<iframe allow=\"fullscreen\" src=\""
            + other.url("/full") + "\"></iframe>");
    const auto title = unique_title("Vollbild");
    GuiApp gui(real_config(title));
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        // The launcher page lets its workspace frame use full screen.
        ASSERT_TRUE(gui.eval("main", show_workspace_js(http.url("/full"))));
        ASSERT_TRUE(gui.wait_until([&] { return frame_at(gui) == "/full"; }, 60s));
        EXPECT_EQ(*gui.eval("main", "return frameLog.find(m => m.at).enabled;"), Json(true));

        // The menu's full screen in the main window leaves no menu bar on screen.
        focus_window(gui, title);
        EXPECT_TRUE(full_screen_without_menu_bar(gui, "main", false));
        press("F11");
        EXPECT_TRUE(gui.wait_until([&] { return full_screen_without_menu_bar(gui, "main", true); }, 60s));
        press("F11");
        EXPECT_TRUE(gui.wait_until([&] { return full_screen_without_menu_bar(gui, "main", false); }, 60s));

        // A real click in the workspace frame takes the window to full screen and Escape brings the
        // menu bar back; again and again, not only the first time.
        for (int round = 0; round < 3; ++round) {
            ASSERT_NO_FATAL_FAILURE(full_screen_by_click(gui, "main")) << "round " << round;
        }

        // Element full screen in the server window, from a frame of another origin that its page
        // lets use it.
        const auto server_title = unique_title("Serverfenster");
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", http.url("/outer"), server_title)));
        ASSERT_TRUE(gui.wait_loaded("server"));
        auto enabled = [&] {
            auto value = gui.eval(
                "server", "const m = frameLog.find(m => 'enabled' in m); return m ? m.enabled : null;");
            return value ? *value : Json();
        };
        ASSERT_TRUE(gui.wait_until([&] { return !enabled().is_null(); }, 60s));
        EXPECT_EQ(enabled(), Json(true));
        focus_window(gui, server_title);
        ASSERT_NO_FATAL_FAILURE(full_screen_by_click(gui, "server"));
    });
    EXPECT_EQ(status, 0) << gui.build_error();
}

// A session bus of the test's own, with the stand-in settings portal on it.
class OwnSessionBus {
public:
    OwnSessionBus()
    {
        // A runtime directory of its own: what the bus starts (the accessibility bus) puts its
        // sockets there, where they cannot replace those of the test command's session.
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        auto bus = ChildProcess::start("/usr/bin/dbus-daemon",
            { "--session", "--nofork", "--nosyslog", "--print-address=1" }, talking());
        if (!bus) {
            ADD_FAILURE() << bus.error();
            return;
        }
        bus_ = std::move(*bus);
        const auto address = bus_.read_line(60s);
        EXPECT_FALSE(address.empty());
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        // No accessibility bus for this one.
        ::setenv("GTK_A11Y", "none", 1);
    }
    // Starts the stand-in portal with the scheme `scheme` and waits until it owns its name.
    void start_portal(int scheme)
    {
        auto portal = ChildProcess::start(
            "/usr/bin/python3", { VORBLIN_SETTINGS_PORTAL, std::to_string(scheme) }, talking());
        ASSERT_TRUE(portal) << portal.error();
        portal_ = std::move(*portal);
        ASSERT_EQ(portal_.read_line(60s), "ready");
    }
    void change(int scheme)
    {
        portal_.say(std::to_string(scheme) + "\n");
        EXPECT_EQ(portal_.read_line(60s), "changed");
    }

private:
    vorblin::testing::TempDir runtime_ { "vorblin-keys-runtime" };
    ChildProcess bus_;
    ChildProcess portal_;
};

bool page_sees_dark(GuiApp& gui, std::string_view label, bool dark)
{
    auto seen = gui.eval(label, "return matchMedia('(prefers-color-scheme: dark)').matches;");
    return seen && *seen == Json(dark);
}

TEST(Keys, PagesAndWidgetsFollowTheDesktopsColourSchemeLive)
{
    OwnSessionBus bus;
    bus.start_portal(1);
    HttpFixture http;
    http.page("/a", reporting_page(alpha_body));
    GuiApp gui(real_config(unique_title("Dunkel")));
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_TRUE(
            gui.app().windows().create(window_spec("server", http.url("/a"), unique_title("Server"))));
        ASSERT_TRUE(gui.wait_loaded("server"));
        EXPECT_TRUE(gui.wait_until([&] { return page_sees_dark(gui, "server", true); }, 60s));
        EXPECT_TRUE(testing::toolkit_prefers_dark());
        // The launcher page keeps its own colours.
        auto background
            = gui.eval("main", "return getComputedStyle(document.documentElement).backgroundColor;");
        ASSERT_TRUE(background);
        EXPECT_EQ(*background, Json("rgb(244, 246, 248)"));

        bus.change(2);
        EXPECT_TRUE(gui.wait_until([&] { return page_sees_dark(gui, "server", false); }, 60s));
        EXPECT_FALSE(testing::toolkit_prefers_dark());
        bus.change(1);
        EXPECT_TRUE(gui.wait_until([&] { return page_sees_dark(gui, "server", true); }, 60s));
        EXPECT_TRUE(gui.wait_until([&] { return page_sees_dark(gui, "main", true); }, 60s));
    });
    EXPECT_EQ(status, 0) << gui.build_error();
}

TEST(Keys, WithoutAPortalTheToolkitsThemeDecides)
{
    OwnSessionBus bus;
    ::setenv("GTK_THEME", "Adwaita:dark", 1);
    HttpFixture http;
    http.page("/a", reporting_page(alpha_body));
    GuiApp gui(real_config(unique_title("Thema")));
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_TRUE(
            gui.app().windows().create(window_spec("server", http.url("/a"), unique_title("Server"))));
        ASSERT_TRUE(gui.wait_loaded("server"));
        EXPECT_TRUE(gui.wait_until([&] { return page_sees_dark(gui, "server", true); }, 60s));
        EXPECT_TRUE(testing::toolkit_prefers_dark());
    });
    EXPECT_EQ(status, 0) << gui.build_error();
}

TEST(Keys, OnASmallScreenAtScaleTwoTheWindowStaysInside)
{
    OwnDisplay display("1920x1080x24", false);
    ::setenv("GDK_SCALE", "2", 1);
    GuiApp gui(real_config(unique_title("Klein")));
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_TRUE(gui.wait_until([&] { return testing::geometry(gui.app(), "main")->width > 0; }, 60s));
        const auto geometry = *testing::geometry(gui.app(), "main");
        // 1920x1080 at scale 2 is 960x540 logical pixels.
        EXPECT_LE(geometry.window_width, 960);
        EXPECT_LE(geometry.window_height, 540);
        EXPECT_LE(geometry.min_height, 540);
        EXPECT_EQ(geometry.min_width, 860);
        // The form scrolls inside the window: its last button can be reached.
        auto reach = gui.eval("main",
            "const b = document.getElementById('save'); b.scrollIntoView();"
            "const r = b.getBoundingClientRect();"
            "return r.bottom <= innerHeight && r.right <= innerWidth;");
        ASSERT_TRUE(reach);
        EXPECT_EQ(*reach, Json(true));
    });
    EXPECT_EQ(status, 0) << gui.build_error();
}

TEST(Keys, TheMainWindowsSizeIsKeptAcrossStartsAndABrokenFileIgnored)
{
    OwnDisplay display("1600x1100x24", true);
    const auto web_data = scratch_dir("keys-window-state");
    const auto file = web_data / "data" / "main-window-state";
    shell::gtk::testing::Options options;
    options.web_data_dir = web_data;
    const auto title = unique_title("Groesse");

    auto start = [&](const std::function<void(GuiApp&)>& body) {
        GuiApp gui(real_config(title), {}, options);
        EXPECT_EQ(gui.run([&](GuiApp& gui) {
            ASSERT_TRUE(gui.wait_loaded("main"));
            ASSERT_TRUE(gui.wait_until([&] { return testing::geometry(gui.app(), "main")->width > 0; }, 60s));
            body(gui);
        }),
            0);
    };

    // The first start is 1280x860 for the page; the user makes it smaller.
    start([&](GuiApp& gui) {
        EXPECT_EQ(testing::geometry(gui.app(), "main")->width, 1280);
        EXPECT_EQ(testing::geometry(gui.app(), "main")->height, 860);
        xdotool({ "windowsize", std::to_string(testing::x11_window(gui.app(), "main")), "1000", "700" });
        EXPECT_TRUE(
            gui.wait_until([&] { return testing::geometry(gui.app(), "main")->window_width == 1000; }, 60s));
    });
    ASSERT_TRUE(fs::exists(file));
    struct stat st { };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);

    // The next start has that size; the user maximises.
    start([&](GuiApp& gui) {
        EXPECT_EQ(testing::geometry(gui.app(), "main")->window_width, 1000);
        EXPECT_EQ(testing::geometry(gui.app(), "main")->window_height, 700);
        focus_window(gui, title);
        ASSERT_TRUE(testing::activate_action(gui.app(), "maximize"));
        EXPECT_TRUE(gui.wait_until([&] { return testing::maximized(gui.app(), "main"); }, 60s));
    });
    // Maximised again, and the size it had before is kept beneath.
    start([&](GuiApp& gui) {
        EXPECT_TRUE(gui.wait_until([&] { return testing::maximized(gui.app(), "main"); }, 60s));
        EXPECT_EQ(testing::geometry(gui.app(), "main")->default_width, 1000);
        ASSERT_TRUE(testing::activate_action(gui.app(), "maximize"));
        EXPECT_TRUE(gui.wait_until([&] { return !testing::maximized(gui.app(), "main"); }, 60s));
    });

    // A broken file is ignored: the first start's size again.
    for (const char* broken : { "width=1000\nheight=7", "width=5\nheight=5\nmaximized=0\n" }) {
        SCOPED_TRACE(broken);
        {
            std::ofstream out(file, std::ios::trunc);
            out << broken;
        }
        start([&](GuiApp& gui) {
            EXPECT_FALSE(testing::maximized(gui.app(), "main"));
            EXPECT_EQ(testing::geometry(gui.app(), "main")->width, 1280);
            EXPECT_EQ(testing::geometry(gui.app(), "main")->height, 860);
        });
    }
}

}  // namespace
}  // namespace vorblin::test
