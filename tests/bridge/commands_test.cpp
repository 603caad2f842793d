// The four desktop commands as the launcher page receives them: the real bridge, the real
// command handler and backend bridge, and a recording stand-in for the backend program.
#include <unistd.h>

#include <atomic>
#include <optional>

#include "backend/action.hpp"
#include "backend/read_ahead.hpp"
#include "backend/start.hpp"
#include "commands/commands.hpp"
#include "fixture.hpp"
#include "main/hooks.hpp"

namespace vorblin::test::bridge {
namespace {

const std::string no_backend = "Python-Backend konnte nicht gestartet werden. Siehe Desktop-README.";
const std::string invalid_answer = "Backend hat keine gültige Antwort geliefert";

// The record as the page builds it, in the page's member order, and as the backend must read
// it: compact, members sorted at every depth, UTF-8 left as it is.
const std::string page_record
    = R"({"settings": {"kind": "mysql", "server_url": null, "mysql": {"host": "db.example",
    "port": 3307, "database": "kasse", "user": "jürgen", "password": "geheim „ß“", "keep_password": false,
    "tls": false}}})";
const std::string backend_record = R"({"kind":"mysql","mysql":{"database":"kasse","host":"db.example",)"
                                   R"("keep_password":false,"password":"geheim „ß“","port":3307,"tls":false,)"
                                   R"("user":"jürgen"},"server_url":null})";

// Every run of the backend gets the data directory; a server also its port and our process.
void expect_arguments(const std::vector<Call>& calls, const std::filesystem::path& data_dir)
{
    for (const auto& call : calls) {
        SCOPED_TRACE(call.summary());
        ASSERT_GE(call.args.size(), 3u);
        EXPECT_EQ(call.args[1], "--data-dir");
        EXPECT_EQ(call.args[2], data_dir.string());
        if (call.args[0] != "serve") {
            EXPECT_EQ(call.args.size(), 3u);
            continue;
        }
        ASSERT_EQ(call.args.size(), 7u);
        EXPECT_EQ(call.args[3], "--port");
        EXPECT_EQ(call.args[5], "--parent-pid");
        EXPECT_EQ(call.args[6], std::to_string(::getpid()));
        EXPECT_TRUE(call.input.empty()) << "a server's input is the null device";
    }
}

// The local start answer carries the port that the server was handed, and nothing else.
Json local_answer(const std::vector<Call>& calls)
{
    for (const auto& call : calls)
        if (call.summary() == "serve" && call.args.size() == 7)
            return { { "resolved", { { "url", "http://127.0.0.1:" + call.args[4] } } } };
    return "no server was started";
}

TEST_F(Bridge, EachCommandAnswersThePageWithTheBackendsOutcome)
{
    struct Answer {
        std::string action, output;
        int status = 0;
    };
    struct Case {
        std::string command, args;
        std::vector<Answer> answers;  // on top of the defaults
        Json expected;                // null: the local start answer
        std::vector<std::string> calls;
        bool missing = false;  // the backend program is not there
    };
    const Json read_answer
        = { { "kind", "mysql" }, { "data_dir", "/home/jürgen/daten" }, { "configured", true },
              { "mysql", { { "port", 3307 }, { "password_saved", true }, { "tls", nullptr } } } };
    const Case cases[] = {
        // desktop_read: the answer as the backend wrote it, whatever the formatting; extra keys
        // of the arguments are not looked at.
        { "desktop_read", "{}", { { "read", " \n" + read_answer.dump(2) + "\n" } },
            { { "resolved", read_answer } }, { "read" } },
        { "desktop_read", R"({"settings": {"kind": "server"}, "x": 1})", {},
            { { "resolved", RecordingBackend::read_answer() } }, { "read" } },
        { "desktop_read", "{}", { { "read", R"({"error":"Einstellungsdatei ist beschädigt"})", 1 } },
            { { "rejected", "Einstellungsdatei ist beschädigt" } }, { "read" } },
        { "desktop_read", "{}", { { "read", "Traceback (most recent call last)", 1 } },
            { { "rejected", invalid_answer } }, { "read" } },
        { "desktop_read", "{}", {}, { { "rejected", no_backend } }, {}, true },

        // desktop_test: the record reaches the backend sorted and compact; null is a record.
        { "desktop_test", page_record, { { "test", R"({"ok":true,"hinweis":"TLS aus"})" } },
            { { "resolved", { { "ok", true }, { "hinweis", "TLS aus" } } } }, { "test " + backend_record } },
        { "desktop_test", R"({"settings": null})", { { "test", "[]" } }, { { "resolved", Json::array() } },
            { "test null" } },
        { "desktop_test", R"({"settings": [1, "zwei"], "extra": true})", {},
            { { "resolved", { { "ok", true } } } }, { R"(test [1,"zwei"])" } },
        { "desktop_test", R"({"settings": {}})",
            { { "test", R"({"error":"Zugriff für „anna“ verweigert"})", 1 } },
            { { "rejected", "Zugriff für „anna“ verweigert" } }, { "test {}" } },
        { "desktop_test", R"({"settings": {}})", { { "test", R"({"ok":true} {"ok":true})" } },
            { { "rejected", invalid_answer } }, { "test {}" } },
        { "desktop_test", R"({"setting": {}})", {},
            { { "rejected", shell::argument_error("desktop_test", "settings") } }, {} },
        { "desktop_test", R"({"settings": null})", {}, { { "rejected", no_backend } }, {}, true },

        // desktop_save: saved, then started; the page gets the start answer, never the save's.
        { "desktop_save", page_record, { { "save", R"({"saved":"ja"})" } }, nullptr,
            { "save " + backend_record, "read", "serve" } },
        { "desktop_save", R"({"settings": {"kind": "sqlite"}})",
            { { "save", R"({"error":"Kein Speicherplatz"})", 1 } }, { { "rejected", "Kein Speicherplatz" } },
            { R"(save {"kind":"sqlite"})" } },
        { "desktop_save", R"({"settings": {"kind": "server"}})",
            { { "read", R"({"kind":"server","server_url":"abc"})" } },
            { { "rejected", "Ungültige Server-Adresse" } }, { R"(save {"kind":"server"})", "read" } },
        { "desktop_save", R"({"kind": "sqlite"})", {},
            { { "rejected", shell::argument_error("desktop_save", "settings") } }, {} },
        { "desktop_save", R"({"settings": null})", {}, { { "rejected", no_backend } }, {}, true },

        // desktop_start: the stored settings decide; arguments are not looked at.
        { "desktop_start", R"({"settings": {"kind": "server", "server_url": "https://x.example"}})",
            { { "read", R"({"kind":"Server","server_url":"https://x.example"})" } }, nullptr,
            { "read", "serve" } },
        { "desktop_start", "{}", { { "read", R"({"error":"Keine Einstellungen gespeichert"})", 3 } },
            { { "rejected", "Keine Einstellungen gespeichert" } }, { "read" } },
        { "desktop_start", "{}", { { "read", R"({"kind":"server"})" } },
            { { "rejected", "Server-Adresse fehlt" } }, { "read" } },
        { "desktop_start", "{}", {}, { { "rejected", no_backend } }, {}, true },
    };

    run([&](GuiApp& gui) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command + " " + c.args + (c.missing ? " without backend" : ""));
            backend.reset();
            for (const auto& a : c.answers)
                backend.answer(a.action, a.output, a.status);
            if (c.missing)
                backend.remove();
            auto got = eval_ok(gui, "main", invoke_js(c.command, c.args));
            if (c.missing)
                backend.restore();

            auto calls = calls_when(gui, c.calls.size());
            std::vector<std::string> summaries;
            for (const auto& call : calls)
                summaries.push_back(call.summary());
            EXPECT_EQ(summaries, c.calls);
            expect_arguments(calls, data_dir());
            EXPECT_EQ(got, c.expected.is_null() ? local_answer(calls) : c.expected);
            backend.clear_calls();
        }
        // Every local start stopped the server before it, so only the last one still runs.
        auto servers = backend.servers();
        ASSERT_EQ(servers.size(), 2u);
        EXPECT_NE(::kill(servers[0], 0), 0);
        EXPECT_EQ(::kill(servers[1], 0), 0);
        EXPECT_TRUE(backend.server_events().empty());
    });
}

TEST_F(Bridge, NamesMustMatchExactly)
{
    run([&](GuiApp& gui) {
        for (const char* name : { "Desktop_read", "DESKTOP_START", "desktop_Save", "desktop_read ",
                 " desktop_read", "desktop_start\t", "desktop_rea", "desktop_star", "desktop_", "desktop",
                 "desktop_reads", "desktop_start_", "desktop-read", "desktop_read\u00a0", "" }) {
            SCOPED_TRACE(std::string("\"") + name + "\"");
            EXPECT_EQ(eval_ok(gui, "main", invoke_js(name, R"({"settings": {"kind": "sqlite"}})")),
                Json({ { "rejected", shell::not_found_error(name) } }));
        }
        EXPECT_TRUE(backend.calls().empty()) << "no backend may run for a name that is not a command";
    });
}

TEST_F(Bridge, StartOpensTheRemoteServerWindowAndALocalStartClosesIt)
{
    HttpFixture http;
    http.page("/", "<!doctype html><title>Vorblin-Server</title>");
    // Stored without a path: the window loads the parsed form, the page gets it as stored.
    const std::string stored = "http://127.0.0.1:" + std::to_string(http.port());
    run([&](GuiApp& gui) {
        backend.answer("read", Json({ { "kind", "server" }, { "server_url", stored } }).dump());
        EXPECT_EQ(eval_ok(gui, "main", invoke_js("desktop_start")),
            Json({ { "resolved", { { "remote", true }, { "url", stored } } } }));
        ASSERT_TRUE(gui.app().windows().exists("server"));
        ASSERT_TRUE(gui.wait_until([&] { return http.hits("/") > 0; }));
        EXPECT_EQ(shell::gtk::testing::uri(gui.app(), "server"), stored + "/");

        backend.reset();
        backend.clear_calls();
        auto local = eval_ok(gui, "main", invoke_js("desktop_start"));
        EXPECT_EQ(local, local_answer(calls_when(gui, 2)));
        EXPECT_TRUE(gui.wait_until([&] { return !gui.app().windows().exists("server"); }));
    });
}

// Operations whose next call of one kind throws instead of running, so that a job escapes
// with an exception inside the worker pool.
struct Throwing {
    std::atomic<bool> action { false };
    std::atomic<bool> start { false };

    commands::Operations operations()
    {
        return commands::Operations {
            .run_action =
                [this](shell::App& app, std::string_view name, std::optional<Json> payload) {
                    if (action.exchange(false))
                        throw std::runtime_error("Ausfall im Arbeiter");
                    return backend::run_command_action(app, name, std::move(payload));
                },
            .start = [this](shell::App& app) -> shell::JsonResult {
                if (start.exchange(false))
                    throw 17;
                return backend::start(app);
            },
        };
    }
};

TEST_F(Bridge, AJobThatThrowsAnswersWithItsCommandsMessageAndTheNextCallWorks)
{
    Throwing throwing;
    auto hooks = app::hooks();
    hooks.commands = commands::make_handler(throwing.operations());
    struct Case {
        std::string command, args;
        std::atomic<bool>& armed;
        std::string message;
    };
    const Case cases[] = {
        { "desktop_read", "{}", throwing.action, "Einstellungen nicht verfügbar" },
        { "desktop_test", R"({"settings": null})", throwing.action, "Prüfung fehlgeschlagen" },
        { "desktop_save", R"({"settings": null})", throwing.action, "Speichern fehlgeschlagen" },
        // The save step has run when the start throws: still the save's own message.
        { "desktop_save", R"({"settings": null})", throwing.start, "Speichern fehlgeschlagen" },
        { "desktop_start", "{}", throwing.start, "Start fehlgeschlagen" },
    };
    run(hooks, [&](GuiApp& gui) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.command + " " + c.message);
            c.armed = true;
            EXPECT_EQ(
                eval_ok(gui, "main", invoke_js(c.command, c.args)), Json({ { "rejected", c.message } }));
            auto again = eval_ok(gui, "main", invoke_js(c.command, c.args));
            EXPECT_TRUE(again.contains("resolved")) << again.dump();
        }
    });
}

}  // namespace
}  // namespace vorblin::test::bridge
