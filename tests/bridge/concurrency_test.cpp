// Overlapping calls through the real bridge: actions run side by side, starts one after the
// other, and an action never waits for a start.
#include <signal.h>

#include <algorithm>

#include "fixture.hpp"

namespace vorblin::test::bridge {
namespace {

TEST_F(Bridge, FiftyOverlappingReadsAllAnswer)
{
    constexpr int count = 50;
    // Each read waits until all of them have started, so they can only all answer "together"
    // when the shell runs them side by side; a read that waits in vain says so.
    const std::string barrier = R"sh(
n=0
while [ "$(ls "$here/calls" | wc -l)" -lt )sh"
        + std::to_string(count) + R"sh( ] && [ $n -lt 400 ]; do
    sleep 0.05
    n=$((n + 1))
done
if [ $n -lt 400 ]; then echo '{"together":true}'; else echo '{"together":false}'; fi
exit 0
)sh";
    run([&](GuiApp& gui) {
        backend.hook("read", barrier);
        auto got = eval_ok(gui, "main",
            "const calls = [];"
            "for (let i = 0; i < "
                + std::to_string(count)
                + "; ++i)"
                  "  calls.push(window.vorblin.invoke('desktop_read', {})"
                  "    .then((value) => ({resolved: value}), (reason) => ({rejected: reason})));"
                  "return await Promise.all(calls);");
        EXPECT_EQ(got, Json(std::vector<Json>(count, { { "resolved", { { "together", true } } } })));
        EXPECT_EQ(backend.calls().size(), std::size_t(count));
    });
}

TEST_F(Bridge, StartsRunOneAfterTheOtherAndReadsDoNotWaitForThem)
{
    backend.next_server_ignores_term();
    // Once the test asks for it, a read waits until that many servers have recorded
    // themselves. A start stops the previous server right after its read; without this, that
    // server could be ended before its script got as far as recording its process id.
    backend.hook("read", R"sh(
if [ -f "$here/servers-before-read" ]; then
    want=$(cat "$here/servers-before-read")
    n=0
    while [ "$(cat "$here/serve.pids" | wc -l)" -lt "$want" ] && [ $n -lt 600 ]; do
        sleep 0.05
        n=$((n + 1))
    done
fi
)sh");
    run([&](GuiApp& gui) {
        auto first = eval_ok(gui, "main", invoke_js("desktop_start"));
        ASSERT_TRUE(first.contains("resolved")) << first.dump();
        ASSERT_TRUE(gui.wait_until([&] { return backend.servers().size() == 1; }));
        const pid_t stubborn = backend.servers()[0];

        // Two starts at once. The first one to get the lock has to wait the whole grace period
        // for the server that ignores SIGTERM; the second may only start its server after that.
        eval_ok(gui, "main",
            "window.startsDone = false;"
            "window.starts = Promise.all([0, 1].map(() => window.vorblin.invoke('desktop_start', {})"
            "    .then((value) => ({resolved: value}), (reason) => ({rejected: reason}))));"
            "window.starts.then(() => { window.startsDone = true; });"
            "return null;");
        const std::string term = "term " + std::to_string(stubborn);
        ASSERT_TRUE(gui.wait_until([&] {
            auto events = backend.server_events();
            return std::find(events.begin(), events.end(), term) != events.end();
        }));

        // While that start waits, a read runs and answers.
        EXPECT_EQ(eval_ok(gui, "main",
                      "const read = await window.vorblin.invoke('desktop_read', {});"
                      "return {read: read, startsPending: !window.startsDone};"),
            Json({ { "read", RecordingBackend::read_answer() }, { "startsPending", true } }));
        // The read of the later start, which stops the second server, comes after that
        // server has recorded itself.
        backend.write("servers-before-read", "2");

        auto starts = eval_ok(gui, "main", "return await window.starts;");
        ASSERT_EQ(starts.size(), 2u);
        for (const auto& start : starts)
            EXPECT_TRUE(start.contains("resolved")) << start.dump();
        ASSERT_TRUE(gui.wait_until([&] { return backend.servers().size() == 3; }));

        // No server ever started while another still ran, and only the last one runs now.
        EXPECT_EQ(backend.server_events(), std::vector<std::string> { term });
        auto servers = backend.servers();
        EXPECT_NE(::kill(servers[0], 0), 0);
        EXPECT_NE(::kill(servers[1], 0), 0);
        EXPECT_EQ(::kill(servers[2], 0), 0);
    });
}

}  // namespace
}  // namespace vorblin::test::bridge
