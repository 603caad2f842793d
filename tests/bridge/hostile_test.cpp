// Whatever bytes a page sends to the bridge, the shell answers and goes on: names that are no
// UTF-8 or hold a NUL, bodies nested far too deep, bodies over the size bound, from the launcher
// page itself and from a loopback page framed in it.
#include "fixture.hpp"

namespace vorblin::test::bridge {
namespace {

// JavaScript that posts `body_js` (an expression) to the bridge path `path` (sent as it
// stands, escapes included) and returns [status, answer]. `var` declarations keep the
// expression free to name the helper strings below.
std::string raw_call_js(std::string_view path, std::string_view body_js)
{
    return "const deep = (n) => '['.repeat(n) + ']'.repeat(n);"
           "const r = await fetch('ipc://localhost/"
        + std::string(path) + "', {method: 'POST', body: " + std::string(body_js)
        + "});"
          "return [r.status, JSON.parse(await r.text())];";
}

// A loopback page that makes the same kind of calls; it is refused, so only the refusal's
// name matters.
constexpr const char* hostile_page = R"html(<!doctype html><meta charset="utf-8"><script>
const deep = '{"settings":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
const calls = [['%FF', '{}'], ['desktop_read%00', '{}'], ['desktop_test', deep],
    ['desktop_test', 'x'.repeat(16 * 1024 * 1024 + 1)]];
Promise.all(calls.map(([path, body]) => fetch('ipc://localhost/' + path, {method: 'POST', body})
    .then((r) => r.text().then((text) => [r.status, JSON.parse(text)]))))
  .then((answers) => parent.postMessage({done: true, answers}, '*'),
        (error) => parent.postMessage({done: true, error: String(error)}, '*'));
</script>)html";

const std::string replacement = "\xEF\xBF\xBD";

TEST_F(Bridge, NoInputFromAPageEndsTheProcess)
{
    HttpFixture http;
    http.page("/hostile", hostile_page);
    const std::string too_deep = shell::arguments_too_deep_error("desktop_test", 512);
    const std::string not_object = shell::arguments_not_object_error("desktop_test");

    run([&](GuiApp& gui) {
        struct Case {
            std::string path;
            std::string body_js;
            int status;
            Json answer;
        };
        const std::vector<Case> cases = {
            { "%FF", "'{}'", 500, shell::not_found_error(replacement) },
            { "desktop_read%FF%FE", "'{}'", 500,
                shell::not_found_error("desktop_read" + replacement + replacement) },
            { "desktop_read%00", "'{}'", 500, shell::not_found_error(std::string("desktop_read\0", 13)) },
            { "%00%00", "'{}'", 500, shell::not_found_error(std::string("\0\0", 2)) },
            // Bytes that are no UTF-8 inside the body make it no JSON at all.
            { "desktop_test", "new Uint8Array([0x7b, 0x22, 0x73, 0x22, 0x3a, 0x22, 0xff, 0x22, 0x7d])", 400,
                not_object },
            { "desktop_test", "'{\"settings\":' + deep(100000) + '}'", 400, too_deep },
            { "desktop_save", "deep(100000)", 400, shell::arguments_too_deep_error("desktop_save", 512) },
            { "desktop_test", "'{\"settings\":' + deep(512) + '}'", 400, too_deep },
            { "desktop_test", "'{\"settings\":\"' + 'x'.repeat(16 * 1024 * 1024) + '\"}'", 413,
                shell::arguments_too_large_error("desktop_test") },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + " " + c.body_js);
            EXPECT_EQ(eval_ok(gui, "main", raw_call_js(c.path, c.body_js)), Json({ c.status, c.answer }));
        }
        EXPECT_TRUE(backend.calls().empty()) << "none of these may reach the backend";

        // Up to the bound the value goes through unchanged.
        EXPECT_EQ(eval_ok(gui, "main", raw_call_js("desktop_test", "'{\"settings\":' + deep(511) + '}'")),
            Json({ 200, { { "ok", true } } }));
        auto calls = calls_when(gui, 1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].input, std::string(511, '[') + std::string(511, ']'));

        {
            SCOPED_TRACE("a loopback page framed in the launcher page");
            auto got = eval_ok(gui, "main", frame_js(http.url("/hostile")));
            EXPECT_EQ(got["answers"],
                Json({ { 403, shell::refusal_error(replacement) },
                    { 403, shell::refusal_error(std::string("desktop_read\0", 13)) },
                    { 403, shell::refusal_error("desktop_test") },
                    { 403, shell::refusal_error("desktop_test") } }))
                << got.dump(-1, ' ', false, Json::error_handler_t::replace);
        }

        // The shell is still there and answers as before.
        backend.clear_calls();
        EXPECT_EQ(eval_ok(gui, "main", invoke_js("desktop_read")),
            Json({ { "resolved", RecordingBackend::read_answer() } }));
    });
}

}  // namespace
}  // namespace vorblin::test::bridge
