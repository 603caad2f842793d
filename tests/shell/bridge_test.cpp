// The bridge's decisions without a web view: who may call, how names and arguments are read,
// and that every call is answered exactly once whatever the handler does.
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "shell/bridge.hpp"
#include "support/fake_app.hpp"

using namespace vorblin::shell;

namespace {

// What one OnceReply delivered.
struct Delivered {
    std::vector<BridgeAnswer> answers;
    // The callback keeps a pointer to this object, so a Delivered has to outlive the reply that
    // uses it. The tests below declare it outside the block that holds the reply.
    OnceReply::Deliver sink()
    {
        return [this](BridgeAnswer answer) { answers.push_back(std::move(answer)); };
    }
};

// nested(3) gives {"a":[[]]}: the object is one level and the two arrays are the others. The depth
// must be at least 2, since 1 leaves the key without a value and the text is then no JSON.
std::string nested(int depth)
{
    // An object whose values nest `depth` levels deep in all, the object itself included.
    return "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[')
        + std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

}  // namespace

TEST(Bridge, OnlyTheLauncherPageInTheLauncherViewMayCall)
{
    // The fields are host, method, origin, role of the view and the address it shows. This request
    // has to pass, or the refusals below would prove nothing: each of them differs from it in one
    // field.
    const BridgeRequest local { "localhost", "POST", "vorblin://localhost", ViewRole::Launcher,
        "vorblin://localhost/index.html" };
    EXPECT_TRUE(bridge_allows(local));
    // Every field wrong on its own.
    struct Case {
        const char* what;
        BridgeRequest request;
    };
    const Case refused[] = {
        { "another host",
            { "127.0.0.1", "POST", "vorblin://localhost", ViewRole::Launcher,
                "vorblin://localhost/index.html" } },
        { "no host",
            { "", "POST", "vorblin://localhost", ViewRole::Launcher, "vorblin://localhost/index.html" } },
        { "GET",
            { "localhost", "GET", "vorblin://localhost", ViewRole::Launcher,
                "vorblin://localhost/index.html" } },
        { "lower-case method",
            { "localhost", "post", "vorblin://localhost", ViewRole::Launcher,
                "vorblin://localhost/index.html" } },
        { "no origin", { "localhost", "POST", "", ViewRole::Launcher, "vorblin://localhost/index.html" } },
        { "opaque origin",
            { "localhost", "POST", "null", ViewRole::Launcher, "vorblin://localhost/index.html" } },
        { "local server's origin",
            { "localhost", "POST", "http://127.0.0.1:8000", ViewRole::Launcher,
                "vorblin://localhost/index.html" } },
        { "origin with a port",
            { "localhost", "POST", "vorblin://localhost:1", ViewRole::Launcher,
                "vorblin://localhost/index.html" } },
        { "server window",
            { "localhost", "POST", "vorblin://localhost", ViewRole::Other,
                "vorblin://localhost/index.html" } },
        { "view shows the server",
            { "localhost", "POST", "vorblin://localhost", ViewRole::Launcher, "http://127.0.0.1:8000/" } },
        { "view shows nothing known",
            { "localhost", "POST", "vorblin://localhost", ViewRole::Launcher, "" } },
        { "look-alike host in the view",
            { "localhost", "POST", "vorblin://localhost", ViewRole::Launcher,
                "vorblin://localhost.evil/index.html" } },
    };
    for (const auto& c : refused)
        EXPECT_FALSE(bridge_allows(c.request)) << c.what;
}

TEST(Bridge, CommandNamesAreDecodedByteForByte)
{
    // One leading slash is dropped and no more, so "//x" keeps its second. A malformed escape such
    // as %zz stays as it is, while %FF becomes a single byte that is not valid UTF-8. The expected
    // name for %00 is built with a length of 2, because a plain literal would end at the NUL.
    const std::pair<std::string_view, std::string> cases[] = {
        { "/desktop_save", "desktop_save" },
        { "desktop_save", "desktop_save" },
        { "/a%20b", "a b" },
        { "/%00x", std::string("\0x", 2) },
        { "/%FF", "\xFF" },
        { "//x", "/x" },
        { "/%zz", "%zz" },
        { "", "" },
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(command_name(path), name) << path;
}

TEST(Bridge, ArgumentsAreOneBoundedJsonObject)
{
    // The last argument tells whether the body was cut off. An empty body counts as an object
    // without entries, so commands without arguments need not send one.
    EXPECT_EQ(parse_command_args("c", "", false), Json::object());
    EXPECT_EQ(parse_command_args("c", "{\"settings\":{\"kind\":\"sqlite\"}}", false),
        Json({ { "settings", { { "kind", "sqlite" } } } }));
    // The deepest body still accepted. Its size is 1 for the single key "a"; on an error value_or
    // supplies a default Json instead of reading a value that is not there.
    EXPECT_EQ(parse_command_args("c", nested(max_argument_depth), false).value_or(Json()).size(), 1U);

    // The explicit lengths 10 and 8 carry the NUL bytes into the strings, showing that parsing
    // does not stop at a NUL and accept the object before it. The last body is an array, yet the
    // expected message is the one about depth, so depth is judged before the kind of the outermost
    // value.
    const std::pair<std::string, std::string> refused[] = {
        { "[]", arguments_not_object_error("c") },
        { "1", arguments_not_object_error("c") },
        { "null", arguments_not_object_error("c") },
        { "{", arguments_not_object_error("c") },
        { "{} {}", arguments_not_object_error("c") },
        { "\xEF\xBB\xBF{}", arguments_not_object_error("c") },
        { std::string("{}\0{\"x\":1}", 10), arguments_not_object_error("c") },
        { std::string("{\"a\":1}\0", 8), arguments_not_object_error("c") },
        { nested(max_argument_depth + 1), arguments_too_deep_error("c", max_argument_depth) },
        { std::string(100000, '[') + std::string(100000, ']'),
            arguments_too_deep_error("c", max_argument_depth) },
    };
    for (const auto& [body, message] : refused) {
        auto parsed = parse_command_args("c", body, false);
        // A body can be 200000 bytes long, so a failure prints only its start. The assertion also
        // ends the test before error() is called on a result that has none.
        ASSERT_FALSE(parsed) << body.substr(0, 20);
        EXPECT_EQ(parsed.error().status, 400);
        EXPECT_EQ(parsed.error().body, Json(message));
    }
    // Cut off before the end: whatever arrived is not read.
    auto large = parse_command_args("c", "{}", true);
    // The text "{}" is a complete object, so only the flag can lead to the 413.
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().status, 413);
    EXPECT_EQ(large.error().body, Json(arguments_too_large_error("c")));
}

TEST(Bridge, AnswersAreUncachedAndReadableOnlyByTheAskingOrigin)
{
    // The origin is echoed as given, even one that bridge_allows refuses; without an origin the
    // allow header is left out altogether.
    EXPECT_EQ(bridge_answer_headers("vorblin://localhost"),
        (Headers {
            { "Cache-Control", "no-store" }, { "Access-Control-Allow-Origin", "vorblin://localhost" } }));
    EXPECT_EQ(bridge_answer_headers("http://127.0.0.1:8000"),
        (Headers {
            { "Cache-Control", "no-store" }, { "Access-Control-Allow-Origin", "http://127.0.0.1:8000" } }));
    EXPECT_EQ(bridge_answer_headers(""), (Headers { { "Cache-Control", "no-store" } }));
    // Bytes that are no UTF-8 are replaced, never thrown about.
    EXPECT_EQ(bridge_answer_body(Json(refusal_error("\xFF"))), "\"Command \xEF\xBF\xBD not allowed by ACL\"");
}

TEST(Bridge, EveryReplyAnswersExactlyOnce)
{
    {
        Delivered delivered;
        {
            // The inner block destroys the reply before the answers are counted, so an extra
            // answer from its destructor would show. The first call decides: the later reject is
            // dropped and the status stays 200.
            OnceReply reply("desktop_read", delivered.sink());
            reply.resolve(Json { { "ok", true } });
            reply.reject("later");
        }
        ASSERT_EQ(delivered.answers.size(), 1U);
        EXPECT_EQ(delivered.answers[0].status, 200);
        EXPECT_EQ(delivered.answers[0].body, Json({ { "ok", true } }));
    }
    {
        Delivered delivered;
        {
            // Nobody answers here, so the destruction of the reply has to deliver the 500 itself,
            // with a message that names the command.
            OnceReply reply("desktop_read", delivered.sink());
        }
        ASSERT_EQ(delivered.answers.size(), 1U);
        EXPECT_EQ(delivered.answers[0].status, 500);
        EXPECT_EQ(delivered.answers[0].body, Json("Der Befehl desktop_read wurde nicht beantwortet"));
    }
    {
        // Threads racing to answer: one wins.
        std::atomic<int> delivered { 0 };
        {
            // The callback may run on any of the racing threads, hence the atomic counter. Odd
            // numbers resolve and even ones reject, so both ways of answering compete.
            OnceReply reply("c", [&](BridgeAnswer) { ++delivered; });
            std::vector<std::thread> racers;
            for (int i = 0; i < 8; ++i)
                racers.emplace_back([&reply, i] {
                    if (i % 2)
                        reply.resolve(Json(i));
                    else
                        reply.reject("no");
                });
            // The threads hold a reference to the reply, so they must be joined before the block
            // ends and destroys it.
            for (auto& racer : racers)
                racer.join();
        }
        EXPECT_EQ(delivered.load(), 1);
    }
}

TEST(Bridge, DispatchAnswersWhateverTheHandlerDoes)
{
    vorblin::testing::FakeApp app;
    struct Case {
        const char* what;
        // Returning true claims the call and false declines it. An empty handler is expected to
        // give the same "not found" answer as one that declines.
        CommandHandler handler;
        int status;
        Json body;
    };
    const Case cases[] = {
        { "resolved",
            [](App&, CommandCall& call) {
                call.reply->resolve(Json(7));
                return true;
            },
            200, Json(7) },
        { "taken and kept",
            [](App&, CommandCall& call) {
                // Moving the reply out leaves call.reply null when the handler returns, so
                // dispatch_command must not rely on it after a handler has claimed the call.
                auto kept = std::move(call.reply);
                kept->reject("eigene Meldung");
                return true;
            },
            500, Json("eigene Meldung") },
        { "declined", [](App&, CommandCall&) { return false; }, 500, Json(not_found_error("probe")) },
        { "no handler", nullptr, 500, Json(not_found_error("probe")) },
        { "threw", [](App&, CommandCall&) -> bool { throw std::runtime_error("x"); }, 500,
            Json("Der Befehl probe ist fehlgeschlagen") },
        { "resolved, then threw",
            [](App&, CommandCall& call) -> bool {
                call.reply->resolve(Json(1));
                // An int is no std::exception, so dispatch has to catch more than that type. The
                // answer was already delivered, so the 200 stands and the failure message is not
                // sent.
                throw 1;
            },
            200, Json(1) },
    };
    for (const auto& c : cases) {
        Delivered delivered;
        {
            // The call owns the reply and dies with this block, so an answer given on destruction
            // is included in the count below.
            CommandCall call { "probe", Json::object(), "main",
                std::make_unique<OnceReply>("probe", delivered.sink()) };
            dispatch_command(c.handler, app, call);
        }
        ASSERT_EQ(delivered.answers.size(), 1U) << c.what;
        EXPECT_EQ(delivered.answers[0].status, c.status) << c.what;
        EXPECT_EQ(delivered.answers[0].body, c.body) << c.what;
    }
}

TEST(Bridge, ACallGoesFromItsArrivalToOneAnswer)
{
    vorblin::testing::FakeApp app;
    const std::string origin = "vorblin://localhost";
    struct Case {
        const char* what;
        // An empty optional stands for a request without a URI. The refusal then names an empty
        // command, although the loop still sets the path to "/probe".
        std::optional<std::string_view> host;
        const char* method;
        std::string body;
        // Set only where the caller is turned away. A body that is malformed or too large is
        // answered with an error too, but does not count as refused.
        bool refused;
        bool body_read;
        int status;
        Json answer;
    };
    // One byte over the limit, the smallest body that has to be rejected for its size.
    const std::string too_large(max_command_body + 1, ' ');
    const Case cases[] = {
        { "allowed", "localhost", "POST", R"({"a":1})", false, true, 200, Json { { "a", 1 } } },
        { "an empty body", "localhost", "POST", "", false, true, 200, Json::object() },
        { "refused before the body is read", "localhost", "GET", "{}", true, false, 403,
            Json(refusal_error("probe")) },
        { "no URI at all", std::nullopt, "POST", "{}", true, false, 403, Json(refusal_error("")) },
        { "no JSON object", "localhost", "POST", "[1]", false, true,
            parse_command_args("probe", "[1]", false).error().status,
            parse_command_args("probe", "[1]", false).error().body },
        { "too large", "localhost", "POST", too_large, false, true,
            parse_command_args("probe", too_large, true).error().status,
            parse_command_args("probe", too_large, true).error().body },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int refusals = 0;
        // Being optional, it tells a body that was never asked for from one read with any limit.
        std::optional<std::size_t> read_limit;
        std::vector<BridgeResponse> responses;
        BridgeArrival arrival;
        arrival.host = c.host;
        arrival.path = "/probe";
        arrival.method = c.method;
        arrival.origin = origin;
        arrival.view_role = ViewRole::Launcher;
        arrival.view_uri = "vorblin://localhost/index.html";
        arrival.window_label = "main";
        // Returns the whole body whatever the limit, so the oversized case reaches
        // serve_bridge_call with one byte too many and it has to notice that itself.
        arrival.read_body = [&](std::size_t limit) {
            read_limit = limit;
            return c.body;
        };
        // Runs while the call is being served, so an empty list here proves that the refusal is
        // reported before the response goes out.
        arrival.refused = [&] {
            EXPECT_TRUE(responses.empty()) << "told after the answer";
            ++refusals;
        };
        // The handler answers with what it was given.
        const CommandHandler echo = [](App&, CommandCall& call) {
            // The path "/probe" has to arrive without its slash. Echoing the arguments makes the
            // answer show what was parsed, so an empty body comes back as {}. If a refused or
            // malformed call got this far, its status would be 200 and the checks below would
            // fail.
            EXPECT_EQ(call.name, "probe");
            EXPECT_EQ(call.window_label, "main");
            call.reply->resolve(call.args);
            return true;
        };
        serve_bridge_call(
            arrival, echo, app, [&](BridgeResponse response) { responses.push_back(std::move(response)); });
        // These checks need no waiting, because the handler answers before it returns.
        EXPECT_EQ(refusals, c.refused ? 1 : 0);
        EXPECT_EQ(read_limit.has_value(), c.body_read);
        if (read_limit) {
            EXPECT_EQ(*read_limit, max_command_body);
        }
        ASSERT_EQ(responses.size(), 1U);
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_EQ(responses[0].content_type, "application/json");
        // The same headers and content type are expected for refusals and errors as for successes,
        // so the asking page can read those answers as well.
        EXPECT_EQ(responses[0].headers, bridge_answer_headers(origin));
        EXPECT_EQ(responses[0].body, bridge_answer_body(c.answer));
    }
}
