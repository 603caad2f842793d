// Callers other than the launcher page in the main window: the bridge refuses every desktop
// command before the handler sees it, and no backend program runs.
#include "fixture.hpp"

namespace vorblin::test::bridge {
namespace {

namespace testing = shell::gtk::testing;

const std::vector<std::string> commands = { "desktop_read", "desktop_test", "desktop_save", "desktop_start" };

// A loopback page that calls every desktop command with valid arguments, keeps the outcomes
// in window.outcomes and reports them to its parent.
constexpr const char* invoker_page = R"html(<!doctype html><meta charset="utf-8"><script>
const names = ['desktop_read', 'desktop_test', 'desktop_save', 'desktop_start'];
window.outcomes = Promise.all(names.map((name) => vorblin.invoke(name, {settings: {kind: 'sqlite'}})
    .then((value) => ({resolved: value}), (reason) => ({rejected: reason}))));
window.outcomes.then((list) => parent.postMessage({done: true, outcomes: list}, '*'));
</script>)html";

// A loopback page that tries to borrow the launcher's origin by framing the launcher page. Its
// own load event waits for its frame, whether that loads or is refused.
constexpr const char* framer_page = R"html(<!doctype html><meta charset="utf-8">
<iframe src="vorblin://localhost/index.html"></iframe><script>
addEventListener('load', () => parent.postMessage({done: true}, '*'));
</script>)html";

Json refused_outcomes()
{
    Json list = Json::array();
    for (const auto& name : commands)
        list.push_back({ { "rejected", shell::refusal_error(name) } });
    return list;
}

TEST_F(Bridge, EveryOtherCallerIsRefusedAndNoBackendRuns)
{
    HttpFixture http;
    http.page("/invoker", invoker_page);
    http.page("/framer", framer_page);

    run([&](GuiApp& gui) {
        auto& refused = testing::counters(gui.app()).refused_calls;

        {
            SCOPED_TRACE("a loopback page in a frame of the launcher page");
            auto before = refused.load();
            auto got = eval_ok(gui, "main", frame_js(http.url("/invoker")));
            EXPECT_EQ(got["outcomes"], refused_outcomes());
            EXPECT_EQ(refused.load() - before, commands.size());
        }
        {
            SCOPED_TRACE("a loopback page that frames the launcher page");
            auto before = refused.load();
            eval_ok(gui, "main", frame_js(http.url("/framer")));
            // Had the launcher page loaded in there, it would share the top page's origin and
            // its document would be readable from here.
            auto inner = eval_ok(gui, "main",
                "const outer = document.querySelector('iframe[src$=\"/framer\"]').contentWindow;"
                "try { return {href: outer.frames[0].location.href,"
                "              form: !!outer.frames[0].document.getElementById('settings-form')}; }"
                "catch (e) { return {blocked: e.name}; }");
            EXPECT_NE(inner.value("href", ""), "vorblin://localhost/index.html") << inner.dump();
            EXPECT_NE(inner.value("form", false), true) << inner.dump();
            EXPECT_EQ(refused.load(), before) << "the framed launcher page must not even get to call";
        }
        {
            SCOPED_TRACE("the loopback page in a window of its own");
            auto before = refused.load();
            ASSERT_TRUE(gui.app().windows().create(window_spec("server", http.url("/invoker"))));
            ASSERT_TRUE(gui.wait_loaded("server"));
            EXPECT_EQ(eval_ok(gui, "server", "return await window.outcomes;"), refused_outcomes());
            EXPECT_EQ(refused.load() - before, commands.size());
        }
        {
            SCOPED_TRACE("the launcher page itself in a second window");
            ASSERT_TRUE(gui.app().windows().create(window_spec("kopie", "vorblin://localhost/index.html")));
            ASSERT_TRUE(gui.wait_loaded("kopie"));
            // Its own start-up read is refused, and the page shows the refusal as it came.
            EXPECT_TRUE(gui.wait_until([&] {
                auto text = gui.eval("kopie", "return document.getElementById('message').textContent;");
                return text && *text == shell::refusal_error("desktop_read");
            }));
            for (const auto& name : commands)
                EXPECT_EQ(eval_ok(gui, "kopie", invoke_js(name, R"({"settings": null})")),
                    Json({ { "rejected", shell::refusal_error(name) } }))
                    << name;
        }
        {
            SCOPED_TRACE("no-cors requests from the launcher page, which carry no origin");
            auto before = refused.load();
            for (const auto& name : commands)
                EXPECT_EQ(eval_ok(gui, "main",
                              "const r = await fetch('ipc://localhost/" + name
                                  + "', {method: 'POST', mode: 'no-cors', body: '{\"settings\": null}'});"
                                    "return r.type;"),
                    "opaque")
                    << name;
            EXPECT_EQ(refused.load() - before, commands.size());
        }

        EXPECT_TRUE(backend.calls().empty());
        EXPECT_TRUE(backend.servers().empty());
        // The launcher page in the main window still gets through, and is the only caller that
        // ever ran the backend.
        EXPECT_EQ(eval_ok(gui, "main", invoke_js("desktop_read")),
            Json({ { "resolved", RecordingBackend::read_answer() } }));
        EXPECT_EQ(backend.calls().size(), 1u);
    });
}

}  // namespace
}  // namespace vorblin::test::bridge
