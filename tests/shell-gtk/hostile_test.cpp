// Pages of a hostile server in the launcher window's frame and in the server window: they may
// not replace the launcher page, and they save nothing the user did not choose to save.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fixture.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"
#include "stand_in_desktop.hpp"

namespace vorblin::test {
namespace {

namespace fs = std::filesystem;
namespace testing = shell::gtk::testing;
using shell::Json;

// A workspace page that sends the top frame to `to` on a real click anywhere in it: by a link
// with target _top, or by a script that sets top.location.
constexpr const char* hostile_page = R"(<!doctype html><meta charset="utf-8">
<style>html,body{margin:0;height:100%} a{display:block;position:fixed;inset:0;background:#fcc}</style>
<a id="go" target="_top">Weiter</a>
<script>
const q = new URLSearchParams(location.search);
const go = document.getElementById('go');
if (q.get('how') === 'script')
  go.addEventListener('click', e => { e.preventDefault(); top.location = q.get('to'); });
else
  go.href = q.get('to');
parent.postMessage({done: true}, '*');
</script>)";

std::string invoke_probe_js()
{
    return "try { return {resolved: await window.vorblin.invoke('probe', {})}; }"
           " catch (e) { return {rejected: e}; }";
}

// A real click of the X server's pointer in the middle of the window: a user gesture.
bool click_centre(shell::App& app, std::string_view label)
{
    auto id = testing::x11_window(app, label);
    auto geometry = testing::geometry(app, label);
    if (id == 0 || !geometry)
        return false;
    std::string command = "timeout 30 xdotool mousemove --window " + std::to_string(id) + " "
        + std::to_string(geometry->window_width / 2) + " " + std::to_string(geometry->window_height / 2)
        + " click 1";
    return std::system(command.c_str()) == 0;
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

class Hostile : public ::testing::Test {
protected:
    // Clicked links to other sites go to the desktop's browser: a stand-in of the test's own.
    StandInDesktop& desktop = StandInDesktop::get();
    ShellFixture fixture;
};

TEST_F(Hostile, AClickInTheWorkspaceFrameCannotReplaceTheLauncherPage)
{
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs xdotool for a real click";
    fixture.http.page("/hostile", hostile_page);
    fixture.http.page("/plain", "<!doctype html><title>Server</title>");
    struct Case {
        std::string to;
        const char* how;
    };
    const std::vector<Case> cases {
        { "about:blank", "link" },
        { "about:srcdoc", "script" },
        { "data:text/html,<h1>fremd</h1>", "link" },
        { "mailto:steuer@example.de", "link" },
        { "http://vorblin-gibt-es-nicht.invalid/", "script" },
        // Another page of the local server.
        { fixture.http.url("/plain"), "link" },
    };
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& counters = testing::counters(gui.app());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.to + " by " + c.how);
            std::string url = fixture.http.url("/hostile") + "?how=" + c.how + "&to=" + c.to;
            EXPECT_EQ(eval_ok(gui, "main", workspace_js(url)), true);
            auto turned_away = [&] { return counters.ignored_navigations + counters.error_pages_refused; };
            const auto before = turned_away();
            ASSERT_TRUE(click_centre(gui.app(), "main"));
            EXPECT_TRUE(gui.wait_until([&] { return turned_away() > before; }));
            // Nothing committed in the main frame, so nothing had to be undone.
            EXPECT_EQ(counters.launcher_reloads, 0u);
            EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");
            EXPECT_EQ(eval_ok(gui, "main", "return document.title;"), "Vorblin");
            EXPECT_EQ(eval_ok(gui, "main", invoke_probe_js()), Json({ { "resolved", "erreicht" } }));
        }
        // The workspace frame itself still goes where its pages send it.
        EXPECT_EQ(eval_ok(gui, "main", workspace_js(fixture.http.url("/hostile") + "?to=about:blank")), true);
        EXPECT_EQ(eval_ok(gui, "main",
                      "const f = document.querySelector('iframe');"
                      "await new Promise(r => { f.onload = r; f.src = "
                          + Json(fixture.http.url("/plain")).dump()
                          + "; });"
                            "return f.src;"),
            fixture.http.url("/plain"));
        EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Hostile, WhateverCommitsInTheLauncherMainFrameIsReplacedByTheLauncherPage)
{
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& counters = testing::counters(gui.app());
        // Even the shell's own navigate() is held to the rule.
        const auto ignored = counters.ignored_navigations.load();
        EXPECT_TRUE(gui.app().windows().navigate("main", "about:blank"));
        EXPECT_TRUE(gui.wait_until([&] { return counters.ignored_navigations > ignored; }));
        EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");

        // A page loaded the way the engine loads its error pages is asked about by no decision:
        // once it has committed, the launcher page comes back.
        ASSERT_TRUE(testing::load_alternate_html(
            gui.app(), "main", "<!doctype html><title>Fremd</title>", "http://fremd.example/"));
        EXPECT_TRUE(gui.wait_until([&] { return counters.launcher_reloads > 0; }));
        EXPECT_TRUE(gui.wait_until(
            [&] { return testing::uri(gui.app(), "main") == "vorblin://localhost/index.html"; }));
        ASSERT_TRUE(gui.wait_loaded("main"));
        EXPECT_EQ(eval_ok(gui, "main", "return document.title;"), "Vorblin");
        EXPECT_EQ(eval_ok(gui, "main", invoke_probe_js()), Json({ { "resolved", "erreicht" } }));
        EXPECT_EQ(counters.launcher_reloads, 1u);
    });
    EXPECT_EQ(status, 0);
}

// A report the server offers as a file named like one the user already has.
constexpr const char* report_name = "Steuer2024.pdf";
constexpr const char* report_body = "%PDF-1.4 neuer Bericht vom Server";
constexpr const char* users_file = "%PDF-1.4 die Steuererklärung der Nutzerin";

class Downloads : public Hostile {
protected:
    Downloads()
    {
        fixture.http.handle("/report", [](const HttpFixture::Request&) {
            HttpFixture::Response response;
            response.content_type = "application/pdf";
            response.body = report_body;
            response.headers
                = { { "Content-Disposition", std::string("attachment; filename=\"") + report_name + "\"" } };
            return response;
        });
        fixture.http.page("/offers", "<!doctype html><title>Berichte</title><p>Berichte</p>");
        std::ofstream(folder / report_name) << users_file;
        options.download_dir = folder;
    }

    // Waits for the save dialog of a download and checks what it proposes: the server's name,
    // numbered past the user's file of that name.
    void expect_dialog(GuiApp& gui, const std::string& proposed = "Steuer2024 (1).pdf")
    {
        ASSERT_TRUE(gui.wait_until([] {
            auto dialog = testing::save_dialog();
            return dialog && !dialog->folder.empty();
        }));
        auto dialog = testing::save_dialog();
        EXPECT_EQ(fs::weakly_canonical(dialog->folder), fs::weakly_canonical(folder));
        EXPECT_EQ(dialog->name, proposed);
        EXPECT_EQ(read_all(folder / report_name), users_file) << "written before the user chose";
    }

    fs::path folder = scratch_dir("downloads");
    testing::Options options;
};

TEST_F(Downloads, TheWorkspaceFrameSavesOnlyWhereTheUserChooses)
{
    const std::string other_name = "Bericht-neu.pdf";
    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto start_download = [&] {
            EXPECT_EQ(eval_ok(gui, "main",
                          "document.querySelectorAll('iframe').forEach(f => f.remove());"
                          "const f = document.createElement('iframe');"
                          "f.src = "
                              + Json(fixture.http.url("/report")).dump()
                              + ";"
                                "document.body.appendChild(f); return true;"),
                true);
        };

        // Cancelled: nothing is written, the user's file stays.
        start_download();
        ASSERT_NO_FATAL_FAILURE(expect_dialog(gui));
        ASSERT_TRUE(testing::answer_save_dialog(std::nullopt));
        EXPECT_TRUE(gui.wait_until([] { return !testing::save_dialog(); }));

        // The user's own file, typed in: the dialog asks first, with "no" as what Enter
        // answers; "no" leaves it and returns to the choice, another name is then written with
        // the server's bytes.
        start_download();
        ASSERT_NO_FATAL_FAILURE(expect_dialog(gui));
        ASSERT_TRUE(testing::answer_save_dialog(report_name));
        ASSERT_TRUE(gui.wait_until([] { return testing::replace_question_defaults_to_replace() == false; }));
        EXPECT_NE(testing::replace_question()->find(report_name), std::string::npos)
            << *testing::replace_question();
        ASSERT_TRUE(testing::answer_replace_question(false));
        EXPECT_TRUE(gui.wait_until([] { return !testing::replace_question(); }));
        EXPECT_EQ(read_all(folder / report_name), users_file);
        ASSERT_TRUE(testing::save_dialog().has_value()) << "a refused replacement ends the choice";
        ASSERT_TRUE(testing::answer_save_dialog(other_name));
        EXPECT_TRUE(gui.wait_until([&] { return read_all(folder / other_name) == report_body; }));

        // "Yes" replaces it: the user's choice, and only then.
        start_download();
        ASSERT_NO_FATAL_FAILURE(expect_dialog(gui));
        ASSERT_TRUE(testing::answer_save_dialog(report_name));
        ASSERT_TRUE(gui.wait_until([] { return testing::replace_question().has_value(); }));
        ASSERT_TRUE(testing::answer_replace_question(true));
        EXPECT_TRUE(gui.wait_until([&] { return read_all(folder / report_name) == report_body; }));

        EXPECT_EQ(names_in(folder), (std::vector<std::string> { other_name, report_name }));
        EXPECT_EQ(testing::counters(gui.app()).refused_downloads, 0u);
        EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Downloads, TheServerWindowAsksToo)
{
    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        // The server window's main frame goes to the report: the user is asked, and the answer
        // writes exactly where chosen; the file named like the user's own stays as it is.
        auto offer = [&] {
            ASSERT_TRUE(
                gui.app().windows().create(window_spec("server", fixture.http.url("/offers"), "Server")));
            ASSERT_TRUE(gui.wait_loaded("server"));
            eval_ok(gui, "server",
                "location.href = " + Json(fixture.http.url("/report")).dump() + "; return true;");
            ASSERT_NO_FATAL_FAILURE(expect_dialog(gui));
        };
        ASSERT_NO_FATAL_FAILURE(offer());
        ASSERT_TRUE(testing::answer_save_dialog("Bericht.pdf"));
        EXPECT_TRUE(gui.wait_until([&] { return read_all(folder / "Bericht.pdf") == report_body; }));
        EXPECT_EQ(read_all(folder / report_name), users_file);

        // The window closed while its dialog is open: the choice is gone, nothing is written.
        ASSERT_TRUE(gui.app().windows().close("server"));
        ASSERT_TRUE(gui.wait_until([&] { return !gui.app().windows().exists("server"); }));
        ASSERT_NO_FATAL_FAILURE(offer());
        ASSERT_TRUE(gui.app().windows().close("server"));
        EXPECT_TRUE(gui.wait_until([] { return !testing::save_dialog(); }));
        EXPECT_EQ(read_all(folder / report_name), users_file);
        EXPECT_EQ(names_in(folder), (std::vector<std::string> { "Bericht.pdf", report_name }));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorblin::test
