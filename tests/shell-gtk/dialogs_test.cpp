// Save and print dialogs that hostile pages try to turn against the user: storms of them, one
// that appears while the user presses Enter, print() in a loop. Driven with the X server's real
// pointer and keyboard, since the question is what a person's click and key press reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"

namespace vorblin::test {
namespace {

namespace fs = std::filesystem;
namespace testing = shell::gtk::testing;
using shell::Json;

constexpr const char* users_statement = "Datum;Betrag\n2024-01-31;1.234,56\n";
constexpr const char* report_body = "%PDF-1.4 Bericht vom Server";
constexpr const char* report_name = "kontoauszug.csv";

// A page filled by one button. `click` is what the button does; `load` runs at once, without
// any gesture of the user.
std::string button_page(const std::string& click, const std::string& load = "")
{
    return "<!doctype html><meta charset=\"utf-8\"><style>html,body{margin:0;height:100%}"
           "button{position:fixed;inset:0;width:100%;height:100%;font-size:3em}</style>"
           "<button id=\"b\">Los</button><script>"
           "let n = 0;"
           "function report() { const f = document.createElement('iframe'); f.src = '/report?n=' + (n++);"
           "  f.style.display = 'none'; document.body.appendChild(f); }"
           "document.getElementById('b').addEventListener('click', () => { "
        + click + " });" + load + "parent.postMessage({done: true}, '*');</script>";
}

bool have_xdotool()
{
    return std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

// Raises the window, waits until it has the focus, and clicks the middle of it for real.
bool click_window(GuiApp& gui, std::string_view label)
{
    auto id = testing::x11_window(gui.app(), label);
    auto geometry = testing::geometry(gui.app(), label);
    if (!gui.app().windows().focus(label) || id == 0 || !geometry) {
        ADD_FAILURE() << "no window " << label << " to click";
        return false;
    }
    // Without a window manager the X server ignores a focus request older than the last
    // change, as GTK's is after a dialog closed by itself: xdotool's is always current.
    const std::string window = std::to_string(id);
    if (std::system(("timeout 30 xdotool windowraise " + window + " windowfocus " + window).c_str()) != 0
        || !gui.wait_until([&] { return testing::is_active(gui.app(), label); })) {
        ADD_FAILURE() << "window " << label << " does not get the focus";
        return false;
    }
    std::string command = "timeout 30 xdotool mousemove --window " + window + " "
        + std::to_string(geometry->window_width / 2) + " " + std::to_string(geometry->window_height / 2)
        + " click 1";
    return std::system(command.c_str()) == 0;
}

// A real key press, to whatever has the focus.
bool press(const char* key)
{
    return std::system((std::string("timeout 30 xdotool key ") + key).c_str()) == 0;
}

// The launcher's button, as the user reaches it: a real click on the launcher window, while
// whatever else is open stays open.
void expect_launcher_button_works(GuiApp& gui)
{
    eval_ok(gui, "main",
        "if (window.clicks === undefined) {"
        "  window.clicks = 0;"
        "  const b = document.createElement('button');"
        "  b.textContent = 'Verbindungs-Einstellungen';"
        "  b.style = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:10';"
        "  b.onclick = () => ++window.clicks;"
        "  document.body.appendChild(b);"
        "}"
        "return true;");
    EXPECT_FALSE(testing::dialog_blocks(gui.app(), "main"));
    const int before = eval_ok(gui, "main", "return window.clicks;").get<int>();
    bool reached = false;
    // A click the X server delivers before the window is on top goes elsewhere: try again.
    for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
        ASSERT_TRUE(click_window(gui, "main"));
        reached = eval_ok(gui, "main",
                      "return await new Promise(resolve => {"
                      "  if (window.clicks > "
                          + std::to_string(before)
                          + ") return resolve(true);"
                            "  document.querySelector('button').addEventListener('click', () => "
                            "resolve(true), {once: true});"
                            "  setTimeout(() => resolve(window.clicks > "
                          + std::to_string(before)
                          + "), 5000);"
                            "});")
            == true;
    }
    EXPECT_TRUE(reached) << "the launcher's button takes no click";
}

// A save dialog is open and has found its folder: only then does it take an answer.
bool dialog_ready(GuiApp& gui)
{
    return gui.wait_until([] {
        auto dialog = testing::save_dialog();
        return dialog && !dialog->folder.empty();
    });
}

std::string read_all(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Dialogs : public ::testing::Test {
protected:
    Dialogs()
    {
        fixture.http.handle("/report", [](const HttpFixture::Request&) {
            HttpFixture::Response response;
            response.content_type = "text/csv";
            response.body = report_body;
            response.headers
                = { { "Content-Disposition", std::string("attachment; filename=\"") + report_name + "\"" } };
            return response;
        });
        std::ofstream(folder / report_name) << users_statement;
        options.download_dir = folder;
    }

    // The user's file is as it was, and nothing else is there but `written`.
    void expect_untouched(std::vector<std::string> written = {})
    {
        EXPECT_EQ(read_all(folder / report_name), users_statement);
        written.emplace_back(report_name);
        std::sort(written.begin(), written.end());
        EXPECT_EQ(names_in(folder), written);
    }

    ShellFixture fixture;
    fs::path folder = scratch_dir("dialogs");
    testing::Options options;
};

TEST_F(Dialogs, AStormOfDownloadsGetsOneDialogPerClickAndTwoEntersReplaceNothing)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for a real click";
    // From its first moment the page starts a download every 50 ms; a click starts five more.
    fixture.http.page(
        "/storm", button_page("for (let i = 0; i < 5; ++i) report();", "setInterval(report, 50);"));
    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& counters = testing::counters(gui.app());
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", fixture.http.url("/storm"), "Server")));
        ASSERT_TRUE(gui.wait_loaded("server"));

        // Unasked: every one refused, said in the window, nothing written.
        EXPECT_TRUE(gui.wait_until([&] { return counters.refused_downloads >= 5; }));
        EXPECT_EQ(testing::save_dialogs(), 0u);
        EXPECT_NE(testing::notice(gui.app(), "server").find("Download abgelehnt"), std::string::npos)
            << testing::notice(gui.app(), "server");
        EXPECT_EQ(testing::notice(gui.app(), "main"), "");
        expect_untouched();

        // The user's click: one dialog, in the server window only, with a name that is free.
        ASSERT_TRUE(click_window(gui, "server"));
        ASSERT_TRUE(dialog_ready(gui));
        const auto refused = counters.refused_downloads.load();
        EXPECT_TRUE(gui.wait_until([&] { return counters.refused_downloads >= refused + 10; }));
        EXPECT_EQ(testing::save_dialogs(), 1u);
        EXPECT_EQ(testing::save_dialog_window(gui.app()), "server");
        ASSERT_TRUE(testing::save_dialog().has_value());
        EXPECT_EQ(testing::save_dialog()->name, "kontoauszug (1).csv");
        expect_untouched();

        // Enter in the dialog saves under the free name; the user's file stays.
        ASSERT_TRUE(gui.wait_until([] { return testing::active_dialog() == "save"; }));
        ASSERT_TRUE(press("Return"));
        EXPECT_TRUE(gui.wait_until([&] { return read_all(folder / "kontoauszug (1).csv") == report_body; }));
        expect_untouched({ "kontoauszug (1).csv" });

        // The user types the name of the own file and presses Enter twice: the question's
        // Enter is "no", the dialog's asks again; nothing is replaced.
        ASSERT_TRUE(gui.wait_until([] { return testing::save_dialogs() == 0; }));
        ASSERT_TRUE(click_window(gui, "server"));
        ASSERT_TRUE(dialog_ready(gui));
        EXPECT_EQ(testing::save_dialog()->name, "kontoauszug (2).csv");
        ASSERT_TRUE(gui.wait_until([] { return testing::active_dialog() == "save"; }));
        ASSERT_TRUE(testing::answer_save_dialog(report_name));
        ASSERT_TRUE(gui.wait_until([] { return testing::active_dialog() == "replace"; }))
            << "question: " << testing::replace_question().value_or("(none)")
            << ", active: " << testing::active_dialog();
        EXPECT_EQ(testing::replace_question_defaults_to_replace(), false);
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(gui.wait_until([] { return !testing::replace_question(); }));
        // Without a window manager the focus does not return to the dialog by itself.
        ASSERT_TRUE(testing::present_save_dialog());
        ASSERT_TRUE(gui.wait_until([] { return testing::active_dialog() == "save"; }));
        expect_untouched({ "kontoauszug (1).csv" });
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(gui.wait_until([] { return testing::active_dialog() == "replace"; }));
        ASSERT_TRUE(press("Return"));
        ASSERT_TRUE(gui.wait_until([] { return !testing::replace_question(); }));
        expect_untouched({ "kontoauszug (1).csv" });

        // The launcher stays usable while the dialog is open.
        ASSERT_NO_FATAL_FAILURE(expect_launcher_button_works(gui));
        EXPECT_EQ(testing::save_dialogs(), 1u);

        ASSERT_TRUE(testing::answer_save_dialog(std::nullopt));
        ASSERT_TRUE(gui.wait_until([] { return testing::save_dialogs() == 0; }));
        ASSERT_TRUE(gui.app().windows().close("server"));
        ASSERT_TRUE(gui.wait_until([&] { return !gui.app().windows().exists("server"); }));
        expect_untouched({ "kontoauszug (1).csv" });
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Dialogs, AWorkspaceExportByBlobOrDataURLReachesTheDialogAndWritesTheChosenFile)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for a real click";
    const std::string csv = "Datum;Betrag;Text\n2024-03-01;-12,50;Bäckerei „Korn“\n";
    const std::string make_link = "const csv = " + Json(csv).dump()
        + ";"
          "const a = document.createElement('a');"
          "a.download = 'kontoauszug.csv';"
          "a.href = new URLSearchParams(location.search).get('how') === 'data'"
          "  ? 'data:text/csv;charset=utf-8,' + encodeURIComponent(csv)"
          "  : URL.createObjectURL(new Blob([csv], {type: 'text/csv'}));"
          "document.body.appendChild(a); a.click();";
    fixture.http.page("/export", button_page(make_link));
    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        std::vector<std::string> written;
        for (const char* how : { "blob", "data" }) {
            SCOPED_TRACE(how);
            EXPECT_EQ(eval_ok(gui, "main", workspace_js(fixture.http.url("/export") + "?how=" + how)), true);
            ASSERT_TRUE(click_window(gui, "main"));
            ASSERT_TRUE(dialog_ready(gui));
            EXPECT_EQ(testing::save_dialog_window(gui.app()), "main");
            EXPECT_EQ(testing::save_dialog()->name, "kontoauszug (1).csv");
            const std::string chosen = std::string("export-") + how + ".csv";
            ASSERT_TRUE(testing::answer_save_dialog(chosen));
            EXPECT_TRUE(gui.wait_until([&] { return read_all(folder / chosen) == csv; }));
            written.push_back(chosen);
            expect_untouched(written);
            EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");
        }
        EXPECT_EQ(testing::counters(gui.app()).refused_downloads, 0u);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Dialogs, APrintLoopGetsOneDialogAndTheUserAlwaysPrints)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for a real click";
    fixture.http.page("/printer", button_page("print();", "print(); setInterval(() => print(), 50);"));
    fixture.http.page("/busy", button_page("", "setTimeout(() => { for (;;) print(); }, 0);"));
    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& counters = testing::counters(gui.app());
        ASSERT_TRUE(
            gui.app().windows().create(window_spec("server", fixture.http.url("/printer"), "Server")));

        // The first one opens, modal to the server window only; the loop gets no second.
        ASSERT_TRUE(gui.wait_until([&] { return testing::print_dialog_window(gui.app()) == "server"; }));
        auto refused = counters.refused_prints.load();
        EXPECT_TRUE(gui.wait_until([&] { return counters.refused_prints >= refused + 5; }));
        ASSERT_NO_FATAL_FAILURE(expect_launcher_button_works(gui));
        EXPECT_EQ(testing::print_dialog_window(gui.app()), "server");

        // Closed, the loop goes on unheard, and says so in its window.
        ASSERT_TRUE(testing::cancel_print_dialog());
        ASSERT_TRUE(gui.wait_until([&] { return testing::print_dialog_window(gui.app()).empty(); }));
        refused = counters.refused_prints.load();
        EXPECT_TRUE(gui.wait_until([&] { return counters.refused_prints >= refused + 10; }));
        EXPECT_EQ(testing::print_dialog_window(gui.app()), "");
        EXPECT_NE(testing::notice(gui.app(), "server").find("Drucken abgelehnt"), std::string::npos)
            << testing::notice(gui.app(), "server");

        // A click on the page's own print button, and the user's shortcut: both print.
        ASSERT_TRUE(click_window(gui, "server"));
        ASSERT_TRUE(gui.wait_until([&] { return testing::print_dialog_window(gui.app()) == "server"; }));
        ASSERT_TRUE(testing::cancel_print_dialog());
        ASSERT_TRUE(gui.wait_until([&] { return testing::print_dialog_window(gui.app()).empty(); }));
        EXPECT_TRUE(testing::print_by_user(gui.app(), "server"));
        ASSERT_TRUE(gui.wait_until([&] { return testing::print_dialog_window(gui.app()) == "server"; }));
        ASSERT_TRUE(testing::cancel_print_dialog());

        // print() without a pause: refused each time, and the launcher still takes clicks.
        refused = counters.refused_prints.load();
        ASSERT_TRUE(gui.app().windows().navigate("server", fixture.http.url("/busy")));
        EXPECT_TRUE(gui.wait_until([&] { return counters.refused_prints >= refused + 1000; }));
        ASSERT_NO_FATAL_FAILURE(expect_launcher_button_works(gui));
        EXPECT_EQ(testing::print_dialog_window(gui.app()), "");
        ASSERT_TRUE(gui.app().windows().close("server"));

        // The workspace frame's print belongs to the launcher window.
        EXPECT_EQ(eval_ok(gui, "main", workspace_js(fixture.http.url("/printer"))), true);
        ASSERT_TRUE(gui.wait_until([&] { return testing::print_dialog_window(gui.app()) == "main"; }));
        EXPECT_FALSE(testing::dialog_blocks(gui.app(), "server"));
        ASSERT_TRUE(testing::cancel_print_dialog());
        ASSERT_TRUE(gui.wait_until([&] { return testing::print_dialog_window(gui.app()).empty(); }));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorblin::test
