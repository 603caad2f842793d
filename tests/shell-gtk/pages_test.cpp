// Pages in both windows as a user meets them, with real clicks and key presses through the X
// server: links that leave the app reach a stand-in browser or mail program while the app page
// stays, the JavaScript dialogs answer Return, Escape and typing, and closing a page with
// unsaved changes asks first, "Bleiben" keeping everything and a silent page holding nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "fixture.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"
#include "stand_in_desktop.hpp"

namespace vorblin::test {
namespace {

namespace testing = shell::gtk::testing;
using shell::Json;

// A page that is one big link: clicking anywhere follows `to`, as `how` says (a link, a script,
// or the submit button of a form sent by GET or POST). Scripts that try to leave without the
// user (`unasked`: a popup, a script's navigation, a form sent by script) run at load. It answers
// "where" with its address and shows a dialog on "alert".
constexpr const char* link_page = R"(<!doctype html><meta charset="utf-8"><title>Konten</title>
<style>html,body{margin:0;height:100%} #go{display:block;position:fixed;inset:0;background:#cfc}</style>
<a id="go">Weiter</a>
<script>
window.downs = 0;
addEventListener('mousedown', () => { window.downs += 1; }, true);
const q = new URLSearchParams(location.search);
const go = document.getElementById('go');
const to = q.get('to');
const how = q.get('how');
if (how === 'open')
  go.addEventListener('click', e => { e.preventDefault(); window.open(to); });
else if (how === 'script')
  go.addEventListener('click', e => { e.preventDefault(); location.href = to; });
else if (how === 'assign')
  go.addEventListener('click', e => { e.preventDefault(); window.location.assign(to); });
else if (how === 'get' || how === 'post') {
  const form = document.createElement('form');
  form.method = how;
  form.action = to;
  form.innerHTML = '<input type="hidden" name="betrag" value="10,50"><input type="hidden" name="an" value="Ö">'
    + '<button id="senden" style="position:fixed;inset:0;width:100%;background:#ccf">Senden</button>';
  go.replaceWith(form);
}
else {
  go.href = to;
  if (how === 'blank') go.target = '_blank';
}
const unasked = q.get('unasked');
if (unasked) {
  window.open(unasked);
  setTimeout(() => { location.href = unasked; }, 0);
  setTimeout(() => { location.assign(unasked + 'assign'); }, 0);
  const form = document.createElement('form');
  form.action = unasked + 'form';
  document.body.appendChild(form);
  setTimeout(() => form.submit(), 0);
  setTimeout(() => form.requestSubmit(), 0);
}
addEventListener('message', e => {
  if (e.data === 'where') e.source.postMessage({where: location.href}, '*');
  if (e.data === 'downs') e.source.postMessage({where: String(window.downs)}, '*');
  if (e.data === 'alert') alert('Gebucht');
});
if (q.get('leave') === 'ask')
  addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = ''; });
if (q.get('leave') === 'hang')
  addEventListener('beforeunload', () => { for (;;) {} });
parent.postMessage({done: true}, '*');
</script>)";

// A form with unsaved changes once the user typed into it, whose beforeunload asks (`ask`) or
// never returns (`hang`).
constexpr const char* leave_page = R"(<!doctype html><meta charset="utf-8"><title>Buchung</title>
<style>html,body{margin:0;height:100%} #feld{position:fixed;inset:0;background:#ccf}</style>
<div id="feld"><input id="betrag" aria-label="Betrag"></div>
<script>
const how = new URLSearchParams(location.search).get('leave');
document.getElementById('betrag').focus();
addEventListener('click', () => document.getElementById('betrag').focus());
// A press beside the field would take the focus from it until the click gives it back, and the
// engine hands on keys typed meanwhile before that click's release: they went to the body.
addEventListener('mousedown', e => { if (e.target.id !== 'betrag') e.preventDefault(); });
// What reached the page, for a failure to show.
window.seen = [];
for (const type of ['mousedown', 'mouseup', 'keydown', 'focusin', 'focusout'])
  addEventListener(type, e => seen.push(type + ' ' + (e.key || '') + ' ' + (e.target.id || e.target.nodeName)), true);
if (how === 'ask') addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = ''; });
if (how === 'hang') addEventListener('beforeunload', () => { for (;;) {} });
addEventListener('message', e => {
  if (e.data === 'where') e.source.postMessage({where: document.getElementById('betrag').value}, '*');
  if (e.data === 'active') e.source.postMessage({where: String(navigator.userActivation.hasBeenActive)}, '*');
  if (e.data === 'fill') document.getElementById('betrag').value = '42';
});
if (parent !== window) parent.postMessage({done: true}, '*');
</script>)";

// Runs xdotool; a failure is a test failure.
void xdotool(const std::vector<std::string>& args)
{
    auto child = ChildProcess::start("/usr/bin/xdotool", args);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(30s), 0) << "xdotool";
}

// A real click of the X server's pointer in the middle of the window: a user gesture.
void click_centre(shell::App& app, std::string_view label)
{
    auto id = testing::x11_window(app, label);
    auto geometry = testing::geometry(app, label);
    ASSERT_TRUE(id != 0 && geometry);
    xdotool({ "mousemove", "--window", std::to_string(id), std::to_string(geometry->window_width / 2),
        std::to_string(geometry->window_height / 2 + 20), "click", "1" });
}

// Clicks into the window until the page saw exactly one press: a click before the page's first
// frame is on screen reaches nothing, and is repeated.
void click_until_seen(GuiApp& gui, std::string_view label, const std::function<bool()>& seen)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_NO_FATAL_FAILURE(click_centre(gui.app(), label));
        if (gui.wait_until(seen, 3s))
            return;
    }
    FAIL() << "the page never saw the click";
}

// Real key presses to the window `id`, after giving it the focus.
void keys(unsigned long id, const std::vector<std::string>& presses)
{
    xdotool({ "windowfocus", "--sync", std::to_string(id) });
    for (const auto& press : presses)
        xdotool({ "key", "--clearmodifiers", press });
}

void type(unsigned long id, const std::string& text)
{
    xdotool({ "windowfocus", "--sync", std::to_string(id) });
    xdotool({ "type", "--delay", "30", text });
}

// Asks the workspace frame something it answers with {where}.
std::string ask_frame_js(const std::string& question)
{
    return "const f = document.querySelector('iframe');"
           "return await new Promise(r => {"
           "  addEventListener('message', function l(e) {"
           "    if (e.data && e.data.where) { removeEventListener('message', l); r(e.data.where); } });"
           "  f.contentWindow.postMessage("
        + Json(question).dump() + ", '*'); });";
}

std::string encode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class Pages : public ::testing::Test {
protected:
    Pages() : desktop(StandInDesktop::get())
    {
        fixture.http.page("/links", link_page);
        fixture.http.page("/leave", leave_page);
    }

    // The user clicks into the page's form and types: the page now has unsaved changes, and
    // the engine lets its beforeunload ask.
    void edit(GuiApp& gui, std::string_view label, const std::string& text)
    {
        const auto window = testing::x11_window(gui.app(), label);
        xdotool({ "windowfocus", "--sync", std::to_string(window) });
        ASSERT_NO_FATAL_FAILURE(activate(gui, label, "return navigator.userActivation.hasBeenActive;"));
        const std::string read = "return document.getElementById('betrag').value;";
        const auto before = gui.eval(label, read);
        ASSERT_TRUE(before && before->is_string());
        const std::string expected = before->get<std::string>() + text;
        ASSERT_NO_FATAL_FAILURE(type(window, text));
        EXPECT_TRUE(gui.wait_until([&] { return gui.eval(label, read) == Json(expected); }))
            << "the field holds " << gui.eval(label, read).value_or(Json()).dump() << " for " << expected
            << "; the page saw " << gui.eval(label, "return seen;").value_or(Json()).dump();
    }

    // Clicks into the window until the page that `check` asks has seen the user (a click
    // before the page's first frame is on screen reaches nothing).
    void activate(GuiApp& gui, std::string_view label, const std::string& check)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_NO_FATAL_FAILURE(click_centre(gui.app(), label));
            if (gui.wait_until(
                    [&] {
                        return gui.eval(label, check) == Json(true) || gui.eval(label, check) == Json("true");
                    },
                    2s))
                return;
        }
        FAIL() << "the page never saw the click";
    }

    static bool exit_requested(GuiApp& gui)
    {
        const auto& events = gui.events();
        return std::find(events.begin(), events.end(), shell::AppEvent::ExitRequested) != events.end();
    }

    std::string page(const std::string& how, const std::string& to, const std::string& extra = "")
    {
        return fixture.http.url("/links") + "?how=" + how + "&to=" + encode(to) + extra;
    }

    // Waits until the program's log has `count` lines.
    bool wait_count(GuiApp& gui, bool mail, std::size_t count)
    {
        return gui.wait_until(
            [&] { return (mail ? desktop.mail_urls() : desktop.browser_urls()).size() >= count; }, 60s);
    }

    StandInDesktop& desktop;
    ShellFixture fixture;
};

bool have_xdotool()
{
    return std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

TEST_F(Pages, LinksFromTheWorkspaceFrameOpenInTheDefaultBrowserAndTheLauncherStays)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for real clicks";
    struct Case {
        const char* how;
        std::string to;
        bool mail = false;
        std::string arrives = "";  // what the desktop is handed, where it is not `to`
    };
    const std::vector<Case> cases {
        { "link", "https://bank.example/ueberweisung?betrag=10&an=A%C3%B6" },
        { "blank", "https://bank.example/neues-fenster" },
        { "open", "https://bank.example/popup#teil" },
        { "link", "http://vorblin-gibt-es-nicht.invalid/" },
        { "link", "mailto:steuer@example.de?subject=Beleg", true },
        // A script's navigation of the frame after the user's click, and a form sent by GET:
        // the address as the engine would have gone there, the form's fields in it.
        { "script", "https://bank.example/skript?id=7#oben" },
        { "assign", "http://127.0.0.2:43117/zugewiesen" },
        { "get", "https://bank.example/suche", false, "https://bank.example/suche?betrag=10%2C50&an=%C3%96" },
    };
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        std::vector<std::string> opened;
        std::vector<std::string> mailed;
        auto last_click = std::chrono::steady_clock::time_point();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.to + " by " + c.how);
            // Nothing leaves without the user: the first page tries at load, in every way it can,
            // and only what the user clicks arrives.
            const std::string shown
                = page(c.how, c.to, &c == &cases.front() ? "&unasked=https://ungefragt.example/" : "");
            ASSERT_EQ(eval_ok(gui, "main", workspace_js(shown)), true);
            // One click per window of the rate limit, which a person clicking does not reach.
            gui.wait_until([&] { return std::chrono::steady_clock::now() - last_click > 1100ms; });
            ASSERT_NO_FATAL_FAILURE(click_until_seen(
                gui, "main", [&] { return gui.eval("main", ask_frame_js("downs")) == Json("1"); }));
            last_click = std::chrono::steady_clock::now();
            (c.mail ? mailed : opened).push_back(c.arrives.empty() ? c.to : c.arrives);
            ASSERT_TRUE(wait_count(gui, c.mail, (c.mail ? mailed : opened).size()));
            // Exactly what was clicked, and the app page and its frame where they were.
            EXPECT_EQ(desktop.browser_urls(), opened);
            EXPECT_EQ(desktop.mail_urls(), mailed);
            EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");
            EXPECT_EQ(eval_ok(gui, "main", ask_frame_js("where")), shown);
        }

        // A form posted to another site cannot be handed to the browser: nothing leaves, the
        // page stays as it was, and the shell logs the stopped post.
        const std::string form = page("post", "https://bank.example/zahlung");
        ASSERT_EQ(eval_ok(gui, "main", workspace_js(form)), true);
        ASSERT_NO_FATAL_FAILURE(click_until_seen(
            gui, "main", [&] { return gui.eval("main", ask_frame_js("downs")) == Json("1"); }));
        EXPECT_TRUE(
            gui.wait_until([&] { return testing::counters(gui.app()).stopped_frame_posts == 1; }, 60s));
        EXPECT_EQ(eval_ok(gui, "main", ask_frame_js("where")), form);
        EXPECT_EQ(desktop.browser_urls(), opened);
        EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Pages, TheServerWindowKeepsItsServerAndSendsOtherSitesToTheBrowser)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for real clicks";
    fixture.http.page("/plain", "<!doctype html><title>Server</title><p>Konten");
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& windows = gui.app().windows();
        // Opened the way a start opens a remote server, with a script that tries to leave.
        ASSERT_TRUE(windows.create(window_spec("server",
            page("link", "https://bank.example/ueberweisung", "&unasked=https://ungefragt.example/"))));
        ASSERT_TRUE(gui.wait_loaded("server"));
        ASSERT_NO_FATAL_FAILURE(click_until_seen(
            gui, "server", [&] { return gui.eval("server", "return window.downs;") == Json(1); }));
        ASSERT_TRUE(wait_count(gui, false, 1));
        EXPECT_EQ(desktop.browser_urls(), std::vector<std::string> { "https://bank.example/ueberweisung" });
        EXPECT_EQ(eval_ok(gui, "server", "return location.pathname;"), "/links");

        const std::string open = page("open", "https://bank.example/popup");
        windows.navigate("server", open);
        ASSERT_TRUE(gui.wait_until([&] { return testing::uri(gui.app(), "server") == open; }));
        ASSERT_TRUE(gui.wait_loaded("server"));
        ASSERT_NO_FATAL_FAILURE(click_until_seen(
            gui, "server", [&] { return gui.eval("server", "return window.downs;") == Json(1); }));
        ASSERT_TRUE(wait_count(gui, false, 2));
        EXPECT_EQ(desktop.browser_urls().back(), "https://bank.example/popup");
        EXPECT_EQ(testing::uri(gui.app(), "server"), open);

        // mailto: reaches the mail program, and no error page replaces the server's.
        const std::string mail = page("link", "mailto:steuer@example.de");
        windows.navigate("server", mail);
        ASSERT_TRUE(gui.wait_until([&] { return testing::uri(gui.app(), "server") == mail; }));
        ASSERT_TRUE(gui.wait_loaded("server"));
        ASSERT_NO_FATAL_FAILURE(click_until_seen(
            gui, "server", [&] { return gui.eval("server", "return window.downs;") == Json(1); }));
        ASSERT_TRUE(wait_count(gui, true, 1));
        EXPECT_EQ(desktop.mail_urls(), std::vector<std::string> { "mailto:steuer@example.de" });
        EXPECT_EQ(testing::uri(gui.app(), "server"), mail);
        EXPECT_EQ(eval_ok(gui, "server", "return document.title;"), "Konten");

        // The server's own pages stay in the window.
        windows.navigate("server", page("link", fixture.http.url("/plain")));
        ASSERT_TRUE(gui.wait_until([&] { return fixture.http.hits("/links") >= 4; }));
        ASSERT_TRUE(gui.wait_loaded("server"));
        ASSERT_NO_FATAL_FAILURE(click_until_seen(gui, "server", [&] {
            return testing::uri(gui.app(), "server") == fixture.http.url("/plain")
                || gui.eval("server", "return window.downs;") == Json(1);
        }));
        EXPECT_TRUE(
            gui.wait_until([&] { return testing::uri(gui.app(), "server") == fixture.http.url("/plain"); }));
        EXPECT_EQ(desktop.browser_urls().size(), 2u);
        EXPECT_EQ(desktop.mail_urls().size(), 1u);
    });
    EXPECT_EQ(status, 0);
}

// Waits for a page dialog and returns it (the test fails without one).
std::optional<testing::PageDialog> await_dialog(GuiApp& gui)
{
    EXPECT_TRUE(gui.wait_until([] { return testing::page_dialog().has_value(); }, 60s));
    auto dialog = testing::page_dialog();
    if (dialog) {
        EXPECT_NE(dialog->x11_window, 0u);
    }
    return dialog;
}

TEST_F(Pages, DialogsAnswerTheKeyboardAndNameTheAskingOrigin)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for real key presses";
    fixture.http.page("/dialogs", "<!doctype html><title>bereit</title><p>Dialoge");
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        const std::string origin = fixture.http.url("");
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", fixture.http.url("/dialogs"))));
        ASSERT_TRUE(gui.wait_loaded("server"));
        struct Case {
            const char* call;
            const char* message;
            std::string typed;
            std::vector<std::string> presses;
            const char* answer;  // document.title afterwards: the call's value as JSON
        };
        const std::vector<Case> cases {
            { "prompt('Betrag?', '')", "Betrag?", "1234,50", { "Return" }, "\"1234,50\"" },
            { "prompt('Betrag?', '10')", "Betrag?", "", { "Return" }, "\"10\"" },
            { "prompt('Betrag?', '10')", "Betrag?", "99", { "Escape" }, "null" },
            { "confirm('Buchen?')", "Buchen?", "", { "Return" }, "true" },
            { "confirm('Buchen?')", "Buchen?", "", { "Escape" }, "false" },
            // Tab reaches the other button, and Space presses it.
            { "confirm('Buchen?')", "Buchen?", "", { "shift+Tab", "space" }, "false" },
            { "alert('Gebucht')", "Gebucht", "", { "Return" }, "undefined" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.call) + " " + c.typed);
            eval_ok(gui, "server",
                std::string(
                    "document.title = 'offen'; setTimeout(() => { document.title = String(JSON.stringify(")
                    + c.call + ")); }, 0); return true;");
            auto dialog = await_dialog(gui);
            ASSERT_TRUE(dialog);
            EXPECT_EQ(dialog->title, origin);
            EXPECT_EQ(dialog->message, c.message);
            if (!c.typed.empty()) {
                ASSERT_NO_FATAL_FAILURE(keys(dialog->x11_window, { "ctrl+a" }));
                ASSERT_NO_FATAL_FAILURE(type(dialog->x11_window, c.typed));
                EXPECT_TRUE(gui.wait_until([&] {
                    auto now = testing::page_dialog();
                    return now && now->entry == c.typed;
                }));
            }
            ASSERT_NO_FATAL_FAILURE(keys(dialog->x11_window, c.presses));
            EXPECT_TRUE(gui.wait_until([] { return !testing::page_dialog(); }));
            EXPECT_TRUE(gui.wait_until([&] {
                auto title = gui.eval("server", "return document.title;");
                return title && *title != "offen";
            }));
            EXPECT_EQ(eval_ok(gui, "server", "return document.title;"), c.answer);
        }
        gui.app().windows().close("server");
        ASSERT_TRUE(gui.wait_until([&] { return !gui.app().windows().exists("server"); }));

        // In the launcher window the workspace frame asks, and its server is named.
        ASSERT_EQ(eval_ok(gui, "main", workspace_js(page("link", "https://bank.example/"))), true);
        EXPECT_EQ(eval_ok(gui, "main",
                      "const f = document.querySelector('iframe');"
                      // After the answer: the dialog holds the frame's process, the launcher's too.
                      "setTimeout(() => f.contentWindow.postMessage('alert', '*'), 0); return true;"),
            true);
        auto dialog = await_dialog(gui);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->title, origin);
        EXPECT_EQ(dialog->message, "Gebucht");
        ASSERT_NO_FATAL_FAILURE(keys(dialog->x11_window, { "Return" }));
        EXPECT_TRUE(gui.wait_until([] { return !testing::page_dialog(); }));
        EXPECT_EQ(eval_ok(gui, "main", ask_frame_js("where")), page("link", "https://bank.example/"));
    });
    EXPECT_EQ(status, 0);
}

// The question before leaving, from the keyboard: the focus on "Bleiben", which Return and
// Escape answer; Tab to "Verlassen".
void expect_leave_question(GuiApp& gui, const std::string& origin, unsigned long& dialog_window)
{
    auto dialog = await_dialog(gui);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->title, "Diese Seite verlassen?");
    EXPECT_EQ(dialog->message, "Ihre Änderungen werden eventuell nicht gespeichert.\n\n" + origin);
    EXPECT_EQ(dialog->focused_button, "Bleiben");
    dialog_window = dialog->x11_window;
}

TEST_F(Pages, ClosingTheServerWindowAsksAPageWithUnsavedChanges)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for real key presses";
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& windows = gui.app().windows();
        ASSERT_TRUE(windows.create(window_spec("server", fixture.http.url("/leave") + "?leave=ask")));
        ASSERT_TRUE(gui.wait_loaded("server"));
        ASSERT_NO_FATAL_FAILURE(edit(gui, "server", "1250"));
        ASSERT_TRUE(gui.wait_until([&] {
            return gui.eval("server", "return document.getElementById('betrag').value;") == Json("1250");
        }));
        const auto server = testing::x11_window(gui.app(), "server");
        unsigned long dialog = 0;

        // Ctrl+W, then "Bleiben" by Escape and by Return: the window and what was typed stay.
        for (const char* stay : { "Escape", "Return" }) {
            SCOPED_TRACE(stay);
            ASSERT_NO_FATAL_FAILURE(keys(server, { "ctrl+w" }));
            ASSERT_NO_FATAL_FAILURE(expect_leave_question(gui, fixture.http.url(""), dialog));
            ASSERT_NO_FATAL_FAILURE(keys(dialog, { stay }));
            EXPECT_TRUE(gui.wait_until([] { return !testing::page_dialog(); }));
            EXPECT_TRUE(windows.exists("server"));
            EXPECT_EQ(eval_ok(gui, "server", "return document.getElementById('betrag').value;"), "1250");
        }
        // "Verlassen": the window goes.
        ASSERT_NO_FATAL_FAILURE(keys(server, { "ctrl+w" }));
        ASSERT_NO_FATAL_FAILURE(expect_leave_question(gui, fixture.http.url(""), dialog));
        ASSERT_NO_FATAL_FAILURE(keys(dialog, { "Tab", "Return" }));
        EXPECT_TRUE(gui.wait_until([&] { return !windows.exists("server"); }));
        EXPECT_TRUE(windows.exists("main"));
        EXPECT_FALSE(exit_requested(gui));

        // A page whose handler never returns holds nothing: the window goes, unasked.
        ASSERT_TRUE(windows.create(window_spec("server", fixture.http.url("/leave") + "?leave=hang")));
        ASSERT_TRUE(gui.wait_loaded("server"));
        ASSERT_NO_FATAL_FAILURE(edit(gui, "server", "7"));
        ASSERT_TRUE(gui.wait_until([&] {
            return gui.eval("server", "return document.getElementById('betrag').value;") == Json("7");
        }));
        ASSERT_NO_FATAL_FAILURE(keys(testing::x11_window(gui.app(), "server"), { "ctrl+w" }));
        bool asked = false;
        EXPECT_TRUE(gui.wait_until([&] {
            asked = asked || testing::page_dialog().has_value();
            return !windows.exists("server");
        }));
        EXPECT_FALSE(asked);

        // The shell's own close (a start that moves to the local server) asks nothing.
        ASSERT_TRUE(windows.create(window_spec("server", fixture.http.url("/leave") + "?leave=ask")));
        ASSERT_TRUE(gui.wait_loaded("server"));
        ASSERT_NO_FATAL_FAILURE(edit(gui, "server", "3"));
        ASSERT_TRUE(gui.wait_until([&] {
            return gui.eval("server", "return document.getElementById('betrag').value;") == Json("3");
        }));
        EXPECT_TRUE(windows.close("server"));
        EXPECT_FALSE(windows.exists("server"));
        EXPECT_FALSE(testing::page_dialog());
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Pages, QuittingAsksTheWorkspaceAndBleibenKeepsEverythingRunning)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for real key presses";
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_EQ(eval_ok(gui, "main", workspace_js(fixture.http.url("/leave") + "?leave=ask")), true);
        // The user's click, and a change in the frame's form.
        ASSERT_NO_FATAL_FAILURE(activate(gui, "main", ask_frame_js("active")));
        EXPECT_EQ(eval_ok(gui, "main",
                      "document.querySelector('iframe').contentWindow.postMessage('fill', '*');"
                      "return true;"),
            true);
        ASSERT_TRUE(gui.wait_until([&] { return gui.eval("main", ask_frame_js("where")) == Json("42"); }));
        const auto main = testing::x11_window(gui.app(), "main");
        unsigned long dialog = 0;

        ASSERT_NO_FATAL_FAILURE(keys(main, { "ctrl+q" }));
        ASSERT_NO_FATAL_FAILURE(expect_leave_question(gui, fixture.http.url(""), dialog));
        ASSERT_NO_FATAL_FAILURE(keys(dialog, { "Escape" }));
        EXPECT_TRUE(gui.wait_until([] { return !testing::page_dialog(); }));
        EXPECT_FALSE(exit_requested(gui));
        EXPECT_EQ(eval_ok(gui, "main", ask_frame_js("where")), "42");

        // The main window's close button asks the same.
        ASSERT_NO_FATAL_FAILURE(keys(main, { "ctrl+w" }));
        ASSERT_NO_FATAL_FAILURE(expect_leave_question(gui, fixture.http.url(""), dialog));
        ASSERT_NO_FATAL_FAILURE(keys(dialog, { "Escape" }));
        EXPECT_TRUE(gui.wait_until([] { return !testing::page_dialog(); }));
        EXPECT_TRUE(gui.app().windows().exists("main"));

        ASSERT_NO_FATAL_FAILURE(keys(main, { "ctrl+q" }));
        ASSERT_NO_FATAL_FAILURE(expect_leave_question(gui, fixture.http.url(""), dialog));
        ASSERT_NO_FATAL_FAILURE(keys(dialog, { "Tab", "Return" }));
        EXPECT_TRUE(gui.wait_until([&] { return exit_requested(gui); }));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Pages, AWorkspaceThatNeverAnswersDoesNotHoldTheQuit)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for real key presses";
    bool asked = false;
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_EQ(eval_ok(gui, "main", workspace_js(fixture.http.url("/leave") + "?leave=hang")), true);
        ASSERT_NO_FATAL_FAILURE(activate(gui, "main", ask_frame_js("active")));
        ASSERT_NO_FATAL_FAILURE(keys(testing::x11_window(gui.app(), "main"), { "ctrl+q" }));
        EXPECT_TRUE(gui.wait_until([&] {
            asked = asked || testing::page_dialog().has_value();
            return exit_requested(gui);
        }));
    });
    EXPECT_FALSE(asked);
    EXPECT_EQ(status, 0);
}

TEST_F(Pages, SigtermQuitsWithoutAsking)
{
    if (!have_xdotool())
        GTEST_SKIP() << "needs xdotool for real key presses";
    bool asked = false;
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        ASSERT_EQ(eval_ok(gui, "main", workspace_js(fixture.http.url("/leave") + "?leave=ask")), true);
        // The user's click, and a change in the frame's form.
        ASSERT_NO_FATAL_FAILURE(activate(gui, "main", ask_frame_js("active")));
        EXPECT_EQ(eval_ok(gui, "main",
                      "document.querySelector('iframe').contentWindow.postMessage('fill', '*');"
                      "return true;"),
            true);
        ASSERT_TRUE(gui.wait_until([&] { return gui.eval("main", ask_frame_js("where")) == Json("42"); }));
        ::kill(::getpid(), SIGTERM);
        EXPECT_TRUE(gui.wait_until([&] {
            asked = asked || testing::page_dialog().has_value();
            return exit_requested(gui);
        }));
    });
    EXPECT_FALSE(asked);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorblin::test
