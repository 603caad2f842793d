// The GTK shell in a real web view: assets under the policy, windows by label, the command
// bridge and its refusals, events and the end of the loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>

#include "config/config.hpp"
#include "fixture.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"

namespace vorblin::test {
namespace {

namespace testing = shell::gtk::testing;
using shell::AppEvent;
using shell::Json;

// A call of the bridge as the page makes it, reporting how the promise settled.
std::string invoke_js(std::string_view command, std::string_view args_json = "{}")
{
    // The command goes through Json's dump, so a name with quotes, spaces or signs such as
    // `desktop/read?x#y` becomes one quoted JavaScript string. The arguments are pasted in as
    // source, so "[1, 2]" arrives as a real array. A rejection is caught and returned as a value
    // with its typeof, which lets a test compare the error text and see that it is a plain string.
    return "try { return {resolved: await window.vorblin.invoke(" + Json(command).dump() + ", "
        + std::string(args_json) + ")}; } catch (e) { return {rejected: e, type: typeof e}; }";
}

// A page of the loopback server that calls the bridge and reports to its parent.
constexpr const char* invoker_page
    = "<!doctype html><meta charset=\"utf-8\"><script>"
      "vorblin.invoke('probe', {}).then("
      "  v => parent.postMessage({done: true, resolved: v}, '*'),"
      "  e => parent.postMessage({done: true, rejected: e, type: typeof e}, '*'));"
      "</script>";

// GoogleTest builds a new object per test, so the fixture's pages, config and handled count start
// afresh. The fixture exists before the test body runs; a test changes its config or hooks first
// and then hands them to GuiApp.
class ShellGtk : public ::testing::Test {
protected:
    ShellFixture fixture;
};

TEST_F(ShellGtk, AssetsAreServedByteForByteUnderThePolicy)
{
    shell::gtk::testing::Options options;
    // The options are passed to GuiApp's constructor, so recording has to be chosen here, before
    // the first page loads.
    options.record_resources = true;
    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));

        // Only the external script and the inline script whose hash the document lists ran;
        // the page saw the policy exactly as expected when the other inline script was blocked.
        EXPECT_EQ(eval_ok(gui, "main", "return Object.assign({}, document.documentElement.dataset);"),
            Json({ { "external", "ran" }, { "hashed", "ran" } }));
        // The browser reports a violation in a later task, so the count is polled. Waiting for
        // exactly 1 also means that the hashed inline script caused no report of its own.
        ASSERT_TRUE(
            gui.wait_until([&] { return eval_ok(gui, "main", "return window.violations.length;") == 1; }));
        // The comparison below is on the whole string, so the order of directives and sources and
        // the single spaces count. After 'self' comes the hash from the config, then the hash of
        // the document's allowed inline script.
        const std::string policy = "default-src 'self'; script-src 'self' "
            + fixture.config.policy.script_hashes[0] + " " + sha256_source(ShellFixture::hashed_script)
            + "; style-src 'self'; connect-src 'self' ipc://localhost http://127.0.0.1:*; "
              "frame-src http://127.0.0.1:* blob: data:; img-src 'self' data:";
        EXPECT_EQ(eval_ok(gui, "main", "return window.violations[0];"),
            Json({ { "directive", "script-src-elem" }, { "policy", policy } }));

        struct Case {
            std::string key;
            std::string mime;
        };
        for (const auto& [key, mime] :
            { Case { "/index.html", "text/html" }, Case { "/app.js", "text/javascript" },
                Case { "/style.css", "text/css" }, Case { "/pixel.png", "image/png" } }) {
            SCOPED_TRACE(key);
            auto got = testing::resource(gui.app(), "main", "vorblin://localhost" + key);
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->status, 200);
            EXPECT_EQ(got->mime_type, mime);
            // The byte comparison sits inside EXPECT_TRUE, so a mismatch prints the size and not
            // the raw contents, which for the PNG would be binary.
            EXPECT_TRUE(got->data == fixture.assets.source(key))
                << "served bytes differ from the source: " << got->data.size() << " bytes";
        }

        // An unknown key and another host of the scheme answer 404, also as a whole page.
        for (const char* url : { "vorblin://localhost/missing.js", "vorblin://elsewhere/index.html" }) {
            SCOPED_TRACE(url);
            // A label can name one window at a time, so the two URLs need different labels.
            // Hashing the URL gives one without characters such as ':' or '/'.
            std::string label = std::string("other-") + std::to_string(std::hash<std::string_view>()(url));
            ASSERT_TRUE(gui.app().windows().create(window_spec(label, url, "Anderswo")));
            // The status is empty until the main resource has been answered. Waiting for a value
            // keeps "no answer yet" apart from a wrong status.
            ASSERT_TRUE(
                gui.wait_until([&] { return testing::main_resource_status(gui.app(), label).has_value(); }));
            EXPECT_EQ(testing::main_resource_status(gui.app(), label), 404);
        }
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellGtk, TheLauncherPageListsItsScriptAndRefusesInlineScripts)
{
    // The real launcher pages and their policy, as the program serves them.
    fixture.config.assets = config::shell_config().assets;
    // Assets and policy are replaced together and before GuiApp is built from the config: the
    // check below looks in this policy for the hash of a script from these assets.
    fixture.config.policy = config::shell_config().policy;
    shell::gtk::testing::Options options;
    options.record_resources = true;
    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        // The served bytes are kept because the expected hash is computed from them further down.
        // A change to desktop.js therefore needs no new constant in this test.
        auto script = testing::resource(gui.app(), "main", "vorblin://localhost/desktop.js");
        ASSERT_TRUE(script) << script.error();
        ASSERT_EQ(script->status, 200);

        // A script put into the page as text never runs; the policy it meets lists the page's
        // own script by its hash.
        EXPECT_EQ(eval_ok(gui, "main",
                      "window.refused = [];"
                      "document.addEventListener('securitypolicyviolation', (e) => window.refused.push("
                      "  {directive: e.effectiveDirective, policy: e.originalPolicy}));"
                      "const injected = document.createElement('script');"
                      "injected.textContent = 'window.injected = true;';"
                      "document.body.append(injected);"
                      "return window.injected === undefined;"),
            true);
        // An inline script that is allowed runs during append(), so the check right after it is
        // conclusive. The violation event comes later and has to be waited for. The list hangs on
        // window because it must outlive the evaluation that set it up.
        ASSERT_TRUE(
            gui.wait_until([&] { return eval_ok(gui, "main", "return window.refused.length;") == 1; }));
        EXPECT_EQ(eval_ok(gui, "main", "return window.refused[0].directive;"), "script-src-elem");
        const std::string policy
            = eval_ok(gui, "main", "return window.refused[0].policy;").get<std::string>();
        // The search text includes the start of the directive, so the hash must stand in
        // script-src directly after 'self'. A hash in another directive, or further back in the
        // list, would not match.
        EXPECT_NE(policy.find("script-src 'self' " + sha256_source(script->data)), std::string::npos)
            << policy;
        EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellGtk, MainWindowSizeDropsAndSnapshot)
{
    // The URL stays empty here and is filled in once the page is registered with the HTTP fixture,
    // just before the window is created.
    auto server = window_spec("server", "", "Server");
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        // A window has no width until GTK has laid it out, so the sizes are read only after the
        // width has become positive. The result is dereferenced unchecked, which needs the window
        // "main" to exist; the wait above has seen to that.
        ASSERT_TRUE(gui.wait_until([&] { return testing::geometry(gui.app(), "main")->width > 0; }));
        auto geometry = *testing::geometry(gui.app(), "main");
        // The page gets the whole inner size; the menu bar comes on top of it.
        EXPECT_EQ(geometry.width, 1280);
        EXPECT_EQ(geometry.height, 860);
        EXPECT_EQ(geometry.min_width, 860);
        EXPECT_EQ(geometry.min_height, 620);
        EXPECT_EQ(geometry.default_width, 1280);
        // The default height is that of the whole window: 860 for the page plus the menu bar. The
        // bar's height is not a fixed number in this test, hence "greater than"; the next line
        // then ties the real window height to the default one.
        EXPECT_GT(geometry.default_height, 860);
        EXPECT_EQ(geometry.window_height, geometry.default_height);
        EXPECT_TRUE(geometry.resizable);

        // The launcher takes no drops; another window keeps WebKit's own drop handling.
        server.url = fixture.http.url("/plain");
        fixture.http.page("/plain", "<!doctype html><p>Server</p>");
        ASSERT_TRUE(gui.app().windows().create(server));
        // Zero targets on the launcher means nothing if the counting itself fails, so the second
        // window serves as the control: there the same count must be above zero.
        EXPECT_EQ(testing::drop_targets(gui.app(), "main"), 0u);
        EXPECT_GT(testing::drop_targets(gui.app(), "server"), 0u);

        auto shot = gui.snapshot("main", "shell-gtk-main");
        ASSERT_TRUE(shot) << shot.error();
        std::ifstream png(*shot, std::ios::binary);
        // The buffer starts as zeros, so an unreadable or too short file fails the comparison
        // instead of comparing stray memory. In the expected string, \x89 ends before the P, which
        // is no hex digit, and the explicit length of 8 covers the whole signature.
        char signature[8] = {};
        png.read(signature, sizeof signature);
        EXPECT_EQ(std::string(signature, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellGtk, WindowsByLabelFromAnyThread)
{
    fixture.http.page("/one", "<!doctype html><title>eins</title>");
    fixture.http.page("/two", "<!doctype html><title>zwei</title>");
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        auto& windows = gui.app().windows();
        auto second = window_spec("second", fixture.http.url("/one"), "Zweites");
        // The same spec is used twice on purpose: the first call takes the label, the second finds
        // it taken and returns false. The first window must survive this, which the load and the
        // title "eins" show.
        EXPECT_TRUE(windows.create(second));
        EXPECT_FALSE(windows.create(second)) << "a label names one window";
        EXPECT_TRUE(windows.exists("second"));
        ASSERT_TRUE(gui.wait_loaded("second"));
        EXPECT_EQ(eval_ok(gui, "second", "return document.title;"), "eins");

        EXPECT_TRUE(windows.navigate("second", fixture.http.url("/two")));
        // navigate() returning true says that the request was taken, not that the page has
        // changed. The address follows later, so it is polled.
        EXPECT_TRUE(
            gui.wait_until([&] { return testing::uri(gui.app(), "second") == fixture.http.url("/two"); }));
        EXPECT_TRUE(windows.show("second"));
        EXPECT_TRUE(windows.focus("second"));

        // Every operation on a label without a window fails.
        EXPECT_FALSE(windows.exists("nirgends"));
        EXPECT_FALSE(windows.show("nirgends"));
        EXPECT_FALSE(windows.focus("nirgends"));
        EXPECT_FALSE(windows.close("nirgends"));
        EXPECT_FALSE(windows.navigate("nirgends", fixture.http.url("/one")));

        // The same operations from a worker thread, while the main loop goes on.
        auto from_worker = std::async(std::launch::async, [&] {
            // The results are collected and compared later on the main thread as one list in call
            // order. The last entry asks for a label without a window, so a worker that got true
            // for everything would be noticed.
            std::vector<bool> results;
            auto third = window_spec("third", fixture.http.url("/one"), "Drittes");
            results.push_back(windows.create(third));
            results.push_back(windows.exists("third"));
            results.push_back(windows.navigate("third", fixture.http.url("/two")));
            results.push_back(windows.focus("main"));
            results.push_back(windows.close("third"));
            results.push_back(windows.exists("nirgends"));
            return results;
        });
        // The future is polled through wait_until so that the main loop keeps running. Calling
        // get() straight away would block the main thread while the worker may be waiting for that
        // thread to carry out its window operations.
        ASSERT_TRUE(gui.wait_until([&] { return from_worker.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(from_worker.get(), (std::vector<bool> { true, true, true, true, true, false }));

        EXPECT_TRUE(windows.close("second"));
        // close() returns before the window must be gone, so its label may linger for a moment.
        // This also checks the window that the worker closed.
        EXPECT_TRUE(gui.wait_until([&] { return !windows.exists("second") && !windows.exists("third"); }));
        EXPECT_TRUE(windows.exists("main"));
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellGtk, EventsAndTheEndOfTheLoop)
{
    // A worker holds a lock that the exit hook needs, and keeps calling window operations:
    // once the loop has ended its calls must fail, or the exit hook would wait forever.
    std::timed_mutex backend_lock;
    // Written by the worker and polled by the main thread without the lock, hence atomic. The main
    // thread must not take backend_lock to ask, as the worker keeps it until the loop has ended.
    std::atomic<bool> holding { false };
    std::thread worker;
    bool exists_in_setup = false;
    bool exit_hook_got_lock = false;
    std::vector<bool> calls_in_exit_hook;

    auto hooks = fixture.hooks();
    hooks.setup = [&](shell::App& app) -> std::expected<void, std::string> {
        exists_in_setup = app.windows().exists("main");
        return {};
    };
    // The hook returns early for the other events; gui.events() still lists them in the check at
    // the end.
    hooks.on_event = [&](shell::App& app, AppEvent event) {
        if (event != AppEvent::Exit)
            return;
        // The worker lets go of the lock when exists("main") returns false, so getting it shows
        // that calls from other threads fail by now. After 60 s the attempt gives up and the flag
        // stays false.
        exit_hook_got_lock = backend_lock.try_lock_for(60s);
        if (exit_hook_got_lock)
            backend_lock.unlock();
        auto& windows = app.windows();
        // A braced list is evaluated from left to right, so close("main") comes last and cannot be
        // the reason why the calls before it fail. create() is included to show that no new window
        // can appear at this stage either.
        calls_in_exit_hook = { windows.exists("main"), windows.show("main"), windows.focus("main"),
            windows.navigate("main", "vorblin://localhost/index.html"),
            windows.create(window_spec("late", "vorblin://localhost/index.html", "Spät")),
            windows.close("main") };
    };
    GuiApp gui(fixture.config, hooks);
    int status = gui.run([&](GuiApp& gui) {
        auto& windows = gui.app().windows();
        worker = std::thread([&] {
            std::lock_guard lock(backend_lock);
            holding = true;
            while (windows.exists("main")) { }
        });
        // The body may not return before the worker has the lock. Otherwise the loop could end and
        // the exit hook take a free lock, and the test would pass without having tried the
        // contended case.
        ASSERT_TRUE(gui.wait_until([&] { return holding.load(); }));
    });
    // The thread object lives outside the body because the worker outlasts it: its loop ends when
    // the window calls start to fail. It has to be joined before it is destroyed, or the program
    // would terminate.
    worker.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(exists_in_setup)
        << "configured windows exist before the setup hook, and main-thread calls run directly";
    EXPECT_TRUE(exit_hook_got_lock);
    EXPECT_EQ(calls_in_exit_hook, std::vector<bool>(6, false));
    EXPECT_EQ(
        gui.events(), (std::vector<AppEvent> { AppEvent::Ready, AppEvent::ExitRequested, AppEvent::Exit }));

    // After run() a call from another thread fails at once instead of waiting.
    auto late = std::async(std::launch::async, [&] { return gui.app().windows().exists("main"); });
    ASSERT_EQ(late.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(late.get());
}

// Every way the application ends goes the same road: ExitRequested, the loop ends, Exit.
struct Ending {
    // The name becomes the last part of the test's name, so it must be unique and made of letters,
    // digits or underscores. "Sigterm" gives ShellGtk/Endings.EndTheLoopNormally/Sigterm.
    const char* name;
    std::function<void(GuiApp&)> end;
};

// GoogleTest finds this function by argument-dependent lookup and uses it to print the parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const Ending& ending, std::ostream* out)
{
    *out << ending.name;
}

class Endings : public ::testing::TestWithParam<Ending> { };

TEST_P(Endings, EndTheLoopNormally)
{
    ShellFixture fixture;
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        GetParam().end(gui);
        // Returning from the body ends the run as well, which would hide an ending that does
        // nothing. Two events, Ready and ExitRequested, show that the ending itself has worked
        // before the body returns.
        EXPECT_TRUE(gui.wait_until([&] { return gui.events().size() >= 2; }));
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(
        gui.events(), (std::vector<AppEvent> { AppEvent::Ready, AppEvent::ExitRequested, AppEvent::Exit }));
}

// The signals go to this very process. The worker case joins its thread on the main thread, so
// quit() has to return without waiting for the main loop, or both would hang. The last two cases
// close the launcher window and rely on the application ending with its last window.
INSTANTIATE_TEST_SUITE_P(ShellGtk, Endings,
    ::testing::Values(Ending { "Sigterm", [](GuiApp&) { ::kill(::getpid(), SIGTERM); } },
        Ending { "Sigint", [](GuiApp&) { ::kill(::getpid(), SIGINT); } },
        Ending { "Sighup", [](GuiApp&) { ::kill(::getpid(), SIGHUP); } },
        Ending {
            "QuitMenuItem", [](GuiApp& gui) { ASSERT_TRUE(testing::activate_action(gui.app(), "quit")); } },
        Ending { "QuitFromAWorker", [](GuiApp& gui) { std::thread([&] { gui.app().quit(); }).join(); } },
        Ending { "CloseWindowMenuItem",
            [](GuiApp& gui) { ASSERT_TRUE(testing::activate_action(gui.app(), "close-window")); } },
        Ending { "LastWindowClosed", [](GuiApp& gui) { ASSERT_TRUE(gui.app().windows().close("main")); } }),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST_F(ShellGtk, FailedSetupEndsTheStartWithItsDescription)
{
    auto hooks = fixture.hooks();
    hooks.setup = [](shell::App&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Datenordner fehlt"));
    };
    GuiApp gui(fixture.config, hooks);
    bool body_ran = false;
    ::testing::internal::CaptureStderr();
    int status = gui.run([&](GuiApp&) { body_ran = true; });
    // Reading the captured text also ends the capture, so this comes right after run() and before
    // the expectations.
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
    EXPECT_FALSE(body_ran);
    EXPECT_NE(errors.find("Vorblin konnte nicht gestartet werden: Datenordner fehlt\n"), std::string::npos)
        << errors;
    // Exit is delivered even though the start failed, so clean-up in that hook still happens;
    // Ready is not, as the application never got that far.
    EXPECT_EQ(gui.events().back(), AppEvent::Exit);
    EXPECT_EQ(std::count(gui.events().begin(), gui.events().end(), AppEvent::Ready), 0);
}

TEST_F(ShellGtk, BridgeAnswersAsThePageSeesIt)
{
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        struct Case {
            std::string command;
            std::string args;
            Json expected;
            int handled;  // calls that reach the handler
        };
        // The handled column tells who answered. Unknown names count 1, because the handler itself
        // reports them: "Echo" and "echo " must arrive with their case and trailing space intact,
        // and '?' and '#' must not be cut off as query or fragment. Arguments that are no object
        // count 0, as they are turned down before the handler.
        const Case cases[] = {
            { "echo", R"({"settings": {"kind": "sqlite", "name": "Ärger €"}, "list": [1, null, true]})",
                { { "resolved",
                    { { "args",
                          { { "settings", { { "kind", "sqlite" }, { "name", "Ärger €" } } },
                              { "list", { 1, nullptr, true } } } },
                        { "window", "main" } } } },
                1 },
            { "fail", "{}", { { "rejected", "Das ging schief: Größe „ungültig“" }, { "type", "string" } },
                1 },
            { "later", "{}", { { "resolved", "vom Arbeiter" } }, 1 },
            { "drop", "{}",
                { { "rejected", "Der Befehl drop wurde nicht beantwortet" }, { "type", "string" } }, 1 },
            { "throw", "{}", { { "rejected", "Der Befehl throw ist fehlgeschlagen" }, { "type", "string" } },
                1 },
            { "Echo", "{}", { { "rejected", shell::not_found_error("Echo") }, { "type", "string" } }, 1 },
            { "echo ", "{}", { { "rejected", shell::not_found_error("echo ") }, { "type", "string" } }, 1 },
            { "desktop/read?x#y", "{}",
                { { "rejected", shell::not_found_error("desktop/read?x#y") }, { "type", "string" } }, 1 },
            { "echo", "[1, 2]",
                { { "rejected", "invalid args for command `echo`: the arguments must be a JSON object" },
                    { "type", "string" } },
                0 },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command + " " + c.args);
            // The count runs on across the cases, so each is judged by the difference: if it stood
            // at 3 before a case with handled 1, it must be 4 afterwards.
            int before = fixture.handled;
            EXPECT_EQ(eval_ok(gui, "main", invoke_js(c.command, c.args)), c.expected);
            EXPECT_EQ(fixture.handled - before, c.handled);
        }
        // A body that is no JSON at all never reaches the handler either.
        int before = fixture.handled;
        // The request is made by hand, since invoke() takes a JavaScript value and would not send
        // broken JSON. It also shows what lies beneath a rejection: status 400 with the error text
        // as a JSON string.
        EXPECT_EQ(eval_ok(gui, "main",
                      "const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '{kaputt'});"
                      "return [r.status, await r.json()];"),
            Json({ 400, "invalid args for command `echo`: the arguments must be a JSON object" }));
        EXPECT_EQ(fixture.handled, before);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellGtk, BridgeRefusesEveryCallerButTheLauncherPage)
{
    fixture.http.page("/invoker", invoker_page);
    fixture.http.page("/plain", "<!doctype html><title>Server</title>");
    // The attack that the local scheme closes: a loopback page inside the launcher frames
    // the launcher page, whose frame would then carry the launcher's origin.
    fixture.http.page("/framer",
        "<!doctype html><iframe src=\"vorblin://localhost/probe.html\"></iframe><script>"
        "addEventListener('load', () => parent.postMessage({done: true, framer: 'loaded'}, '*'));"
        "</script>");
    const Json refused = { { "rejected", shell::refusal_error("probe") }, { "type", "string" } };

    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& counters = testing::counters(gui.app());

        // A loopback page in an iframe of the launcher page.
        EXPECT_EQ(eval_ok(gui, "main", frame_js(fixture.http.url("/invoker"), true)),
            Json::array({ { { "done", true }, { "rejected", shell::refusal_error("probe") },
                { "type", "string" } } }));

        // The framed launcher page never loads, so its script never calls anything.
        auto framed = eval_ok(gui, "main", frame_js(fixture.http.url("/framer"), true));
        // The launcher hears just the framer's own message, sent once its load event has fired.
        // That the framed page called nothing is settled by the handled count of 0 further down.
        EXPECT_EQ(framed, Json::array({ { { "done", true }, { "framer", "loaded" } } }));

        // The same loopback page in a window of its own, and the launcher page itself in a
        // window that is not the launcher window.
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", fixture.http.url("/plain"), "Server")));
        ASSERT_TRUE(
            gui.app().windows().create(window_spec("copy", "vorblin://localhost/index.html", "Kopie")));
        // "copy" shows the launcher's own address and is still refused, so the address alone does
        // not admit a caller; the window counts too.
        for (const char* label : { "server", "copy" }) {
            SCOPED_TRACE(label);
            ASSERT_TRUE(gui.wait_loaded(label));
            EXPECT_EQ(eval_ok(gui, label, invoke_js("probe")), refused);
        }

        // A no-cors request carries no origin.
        auto refusals = counters.refused_calls.load();
        // The page cannot read the status or body of an opaque response, so it cannot tell a
        // refusal from success. The shell's counter of refused calls is the evidence, and it must
        // rise by exactly one.
        EXPECT_EQ(eval_ok(gui, "main",
                      "const r = await fetch('ipc://localhost/probe',"
                      "                      {method: 'POST', mode: 'no-cors', body: '{}'});"
                      "return r.type;"),
            "opaque");
        EXPECT_EQ(counters.refused_calls.load(), refusals + 1);

        EXPECT_EQ(fixture.handled, 0) << "no refused call may reach the handler";
        // The launcher page itself still gets through.
        EXPECT_EQ(eval_ok(gui, "main", invoke_js("probe")), Json({ { "resolved", "erreicht" } }));
        // The successful call is the control: it proves that the handler counts this command, so
        // the 0 before it really means that no refused call got through.
        EXPECT_EQ(fixture.handled, 1);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellGtk, LauncherPageReachesTheLoopbackServer)
{
    // The local scheme must not cut the launcher page off from the local server it waits for.
    std::mutex mutex;
    std::string origin;
    fixture.http.handle("/healthz", [&](const HttpFixture::Request& request) {
        std::lock_guard lock(mutex);
        // The placeholder keeps a request without an Origin header apart from one whose header is
        // empty.
        origin = request.headers.count("origin") ? request.headers.at("origin") : "(none)";
        HttpFixture::Response response;
        response.content_type = "text/plain";
        response.body = "ok";
        // The page's origin differs from the server's, so the browser hands the response to the
        // script only if this header names that origin. Without it fetch() would reject although
        // the server had answered.
        response.headers = { { "Access-Control-Allow-Origin", "vorblin://localhost" } };
        return response;
    });
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        EXPECT_EQ(eval_ok(gui, "main",
                      "const r = await fetch(" + Json(fixture.http.url("/healthz")).dump()
                          + ");"
                            "return [r.status, await r.text()];"),
            Json({ 200, "ok" }));
        // The lock is taken after the fetch has finished. Held across it, it would block the
        // request handler, which needs the same mutex, and the answer would never come.
        std::lock_guard lock(mutex);
        EXPECT_EQ(origin, "vorblin://localhost");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ShellGtk, LauncherMainFrameStaysOnTheEmbeddedPages)
{
    fixture.http.page("/plain", "<!doctype html><title>Server</title>");
    GuiApp gui(fixture.config, fixture.hooks());
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& ignored = testing::counters(gui.app()).ignored_navigations;

        // The reference follows the live counter, while this is a copy of its value. It is taken
        // anew before each attempt, so that an earlier refusal cannot satisfy the next wait.
        auto before = ignored.load();
        eval_ok(gui, "main", "location.href = " + Json(fixture.http.url("/plain")).dump() + "; return 1;");
        ASSERT_TRUE(gui.wait_until([&] { return ignored.load() > before; }));
        before = ignored.load();
        // The same target is tried from the shell's side after the page's own attempt. navigate()
        // still returns true, as the request is accepted and the navigation is dropped afterwards;
        // the counter shows that, not the return value.
        EXPECT_TRUE(gui.app().windows().navigate("main", fixture.http.url("/plain")));
        ASSERT_TRUE(gui.wait_until([&] { return ignored.load() > before; }));
        EXPECT_TRUE(gui.wait_loaded("main"));
        EXPECT_EQ(testing::uri(gui.app(), "main"), "vorblin://localhost/index.html");
        EXPECT_EQ(eval_ok(gui, "main", "return document.title;"), "Vorblin");

        // Another embedded page is fine.
        EXPECT_TRUE(gui.app().windows().navigate("main", "vorblin://localhost/probe.html"));
        EXPECT_TRUE(gui.wait_until(
            [&] { return testing::uri(gui.app(), "main") == "vorblin://localhost/probe.html"; }));

        // No view opens local files.
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", fixture.http.url("/plain"), "Server")));
        ASSERT_TRUE(gui.wait_loaded("server"));
        before = ignored.load();
        EXPECT_TRUE(gui.app().windows().navigate("server", "file:///etc/hostname"));
        ASSERT_TRUE(gui.wait_until([&] { return ignored.load() > before; }));
        // The counter has already risen, so the decision has been made by now, and the window must
        // still be at the address it had before.
        EXPECT_EQ(testing::uri(gui.app(), "server"), fixture.http.url("/plain"));
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorblin::test
