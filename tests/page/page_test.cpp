// The launcher page as a person uses it: the real page, served by the real shell, calling the
// real command handler through the real bridge, with a scripted backend behind the handler and
// loopback servers standing in for the local server's health path and web interface.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "shell/fd.hpp"
#include "support.hpp"

namespace vorblin::page_test {
namespace {

using test::HttpFixture;
using Views = std::vector<std::string>;

// The text is compared as a whole, prefix included. "Error: " is what a JavaScript Error gives
// when turned into a string, so it marks messages raised by the page's own script. Messages that
// the scripted backend returns are expected without it.
const std::string kTimeOut
    = "Error: Backend startet nicht. Bitte Verbindung und backend.log im Datenverzeichnis prüfen.";

// Builds a health answer for the given status: 200 gives the body "ok", and another status such as
// 503 gives "starting".
HttpFixture::Response health(int status)
{
    HttpFixture::Response response;
    response.status = status;
    response.content_type = "text/plain";
    response.body = status == 200 ? "ok" : "starting";
    // The page and the loopback server have different origins, so a fetch from the page needs this
    // header to read the answer. It is set for the 503 as well: without it a normal cross-origin
    // fetch is rejected, and the script sees a network error instead of a status.
    response.headers = { { "Access-Control-Allow-Origin", "vorblin://localhost" } };
    return response;
}

// A local server: "/healthz" answers 503 `not_ready` times, then 200; "/" is its interface.
struct LocalServer {
    // The handlers capture `this`, so the object has to stay where it was built for as long as the
    // fixture serves. The atomic members already rule out copying and moving.
    explicit LocalServer(int not_ready = 0) : not_ready(not_ready)
    {
        http.handle("/healthz", [this](const HttpFixture::Request&) {
            // The counter is compared before it is raised. With `not_ready` at 2 the first two
            // requests see 0 and 1 and get 503, the third sees 2 and gets 200. Every request is
            // counted, whatever its answer. `this->` is needed because the bare name would mean
            // the constructor's parameter, which the lambda does not capture.
            return health(health_calls++ < this->not_ready ? 503 : 200);
        });
        http.page("/", "<!DOCTYPE html><title>Finanzen</title><h1>Vorblin Finanzübersicht</h1>");
        // Gives a test a request of its own to send from the page, so that it can order events at
        // the server without touching the counts for "/" or the health path.
        http.handle("/probe", [](const HttpFixture::Request&) { return health(200); });
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(http.port()); }

    // Atomic because the handlers and the test body both use it; tests read it while the page is
    // still asking.
    std::atomic<int> health_calls { 0 };
    // Tests may raise this after construction to make a server that was ready answer 503 again.
    // The new limit works as long as it is above the requests already counted: after one request,
    // 1 is below 1 << 30, so each further answer is a 503.
    std::atomic<int> not_ready;
    // Declared last so that it is destroyed first, while the counters its handlers use still
    // exist.
    HttpFixture http;
};

// ---------------------------------------------------------------------------------------
// Start-up

TEST(Startup, NotConfiguredShowsTheSetupViewAndStartsNothing)
{
    // The read answer has to be scripted before the page runs, because start-up asks for the
    // stored settings first. No start answer is given, since none may be requested.
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({ .data_dir = "/home/anna/daten" }));
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("heading"), "Wie möchtest du Vorblin nutzen?");
        EXPECT_TRUE(page.hidden("cancel"));
        EXPECT_TRUE(page.hidden("open-settings"));
        // The label names the backend in use, so it stays empty until a start has succeeded.
        EXPECT_EQ(page.text("backend-label"), "");
        EXPECT_EQ(page.text("storage-path"), "Lokales Datenverzeichnis: /home/anna/daten");
        EXPECT_EQ(page.js("return document.querySelector('input[name=kind]:checked').value;"), "sqlite");
        // The list holds each action in the order it was called, so a single "read" also proves
        // that no start, check or save went out.
        EXPECT_EQ(backend->actions(), std::vector<std::string> { "read" });
    });
}

// A backend whose stored settings name a configured remote server, which starts.
std::shared_ptr<ScriptedBackend> configured_remote(const std::string& url = "https://vorblin.example.de")
{
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({ .kind = "server", .configured = true, .server_url = url }));
    backend->answer("start", remote_start(url));
    return backend;
}

// A backend whose stored settings are local and configured, and whose start answers with `server`.
std::shared_ptr<ScriptedBackend> configured_local(const LocalServer& server)
{
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({ .configured = true }));
    backend->answer("start", local_start(server.url()));
    return backend;
}

TEST(Startup, ConfiguredRemoteShowsTheServerStatus)
{
    // Stored without a path on purpose: the page shows the address as stored, not normalised.
    auto backend = configured_remote();
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "server-status" });
        EXPECT_EQ(page.text("server-address"), "https://vorblin.example.de");
        EXPECT_EQ(page.text("backend-label"), "Vorblin-Server");
        EXPECT_FALSE(page.hidden("open-settings"));
        // A remote server is not shown in the page's own frame, so the frame must never have been
        // given an address.
        EXPECT_EQ(page.js("return document.getElementById('workspace').hasAttribute('src');"), false);
        // The extra parentheses keep the macro from splitting the braced list at its comma. Lists
        // with one element do without them.
        EXPECT_EQ(backend->actions(), (std::vector<std::string> { "read", "start" }));
    });
}

// One way a start answer can describe a local server, with the label that the header must then
// show.
struct LocalKind {
    std::string name;
    std::string kind;
    std::string label;
    // The start answer's `remote`: only the value true means a remote server.
    Json remote;
};

// googletest finds this overload through the type's namespace and uses it when it prints a
// parameter. Without it the struct would appear as a dump of its bytes.
void PrintTo(const LocalKind& kind, std::ostream* out)
{
    *out << kind.name;
}

// Carries the parameter only. Each test builds its own server, backend and page, so the cases
// share no state.
class StartupLocal : public ::testing::TestWithParam<LocalKind> { };

TEST_P(StartupLocal, WaitsForHealthThenShowsTheInterface)
{
    // Two refusals make the page go through its retry at least once; a server that is ready at
    // once would not show whether it asks again.
    LocalServer server(2);
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({ .kind = GetParam().kind, .configured = true }));
    Json start = local_start(server.url());
    // A null parameter leaves the answer exactly as `local_start` built it. Other values replace
    // the member, among them the text "true", which a loose truth test in the page would take for
    // a remote server.
    if (!GetParam().remote.is_null())
        start["remote"] = GetParam().remote;
    backend->answer("start", start);
    PageApp page(backend);
    page.run([&](PageApp& page) {
        // The buttons stay disabled for the whole wait, so idle means the workspace is there or
        // the wait has failed.
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "workspace" });
        // Reads the attribute and not the `src` property: the property gives the resolved address
        // with a slash at the end, while the attribute holds the text as it was set.
        EXPECT_EQ(page.js("return document.getElementById('workspace').getAttribute('src');"), server.url());
        EXPECT_EQ(page.text("backend-label"), GetParam().label);
        EXPECT_FALSE(page.hidden("open-settings"));
        EXPECT_EQ(page.text("message"), "");
        // Two 503 answers were passed over before the third request succeeded.
        EXPECT_EQ(server.health_calls.load(), 3);
        // Setting the frame's address only begins the load, and the page can be idle before the
        // request arrives. The hit is therefore waited for; checking it at once would race with
        // the network.
        EXPECT_TRUE(page.gui().wait_until([&] { return server.http.hits("/") == 1; }));
    });
}

// The last argument turns each case's name into part of the test name, so names are limited to
// letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Kinds, StartupLocal,
    ::testing::Values(LocalKind { "sqlite", "sqlite", "SQLite · lokal", nullptr },
        LocalKind { "mysql", "mysql", "MySQL · extern", false },
        LocalKind { "remote_as_text", "sqlite", "SQLite · lokal", "true" }),
    [](const auto& info) { return info.param.name; });

// The answer says `configured`, yet no start may follow: the script error has to stop start-up
// before that decision, with the form left partly filled. The type error comes from reading a
// member of the absent `mysql` object.
TEST(Startup, ReadAnswerWithoutMysqlStopsFillingAndShowsTheScriptError)
{
    auto backend = ScriptedBackend::create();
    backend->answer("read",
        Json { { "kind", "server" }, { "server_url", "https://vorblin.example.de" }, { "data_dir", "/tmp" },
            { "configured", true } });
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        // The choice and the address were set before the missing object stopped the filling.
        EXPECT_EQ(page.js("return document.querySelector('input[name=kind]:checked').value;"), "server");
        EXPECT_EQ(page.js("return document.getElementById('settings-form').elements.server_url.value;"),
            "https://vorblin.example.de");
        EXPECT_TRUE(page.text("message").starts_with("TypeError")) << page.text("message");
        EXPECT_EQ(backend->actions(), std::vector<std::string> { "read" });
    });
}

// ---------------------------------------------------------------------------------------
// The health wait's deadline, on the page's replaceable clock

TEST(HealthWait, ServerThatNeverGetsReadyEndsInTheTimeOutMessage)
{
    // The limit is far above the number of requests the page can send during the test, so each
    // answer is a 503.
    LocalServer server(1'000'000);
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({ .configured = true }));
    backend->answer("start", local_start(server.url()));
    PageApp page(backend);
    page.run([&](PageApp& page) {
        // `wait_idle` cannot be used here, because the page counts as busy until the wait ends.
        // The loading view is the sign that the health wait has begun.
        ASSERT_TRUE(page.wait_for("!document.getElementById('loading').hidden"));
        EXPECT_EQ(page.visible_views(), Views { "loading" });
        // Every button is disabled for the whole wait, and looks it.
        EXPECT_EQ(page.js("return Array.from(document.querySelectorAll('button')).every((b) => b.disabled);"),
            true);
        // The computed style is read because the attribute alone would not show that the style
        // sheet has a rule for disabled buttons.
        EXPECT_EQ(page.js("const style = getComputedStyle(document.getElementById('test'));"
                          "return [style.opacity, style.cursor];"),
            Json::array({ "0.5", "wait" }));
        // A 503 is not ready: the page keeps asking.
        ASSERT_TRUE(page.gui().wait_until([&] { return server.health_calls >= 3; }));
        EXPECT_EQ(page.visible_views(), Views { "loading" });

        // One millisecond past the 45 second deadline. Only the page's clock moves, so the test
        // does not spend that time itself.
        page.jump(45001ms);
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("message"), kTimeOut);
        // The message line is shared by good and bad news, and the class decides its colour, so a
        // failure has to be shown without it.
        EXPECT_EQ(page.js("return document.getElementById('message').classList.contains('success');"), false);
        // A failure keeps the header as it was.
        EXPECT_TRUE(page.hidden("open-settings"));
        EXPECT_EQ(page.text("backend-label"), "");
    });
}

// A loopback listener that never accepts: the kernel completes the connection, nobody answers.
class SilentServer {
public:
    // The port is left at 0, so the kernel picks a free one and `getsockname` reads it back into
    // `address`. The checks run left to right and stop at the first failure, so no later call
    // works on a socket that was not set up. `size` is passed by pointer in the last call because
    // that call also writes to it.
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(fd_.get(), 16) != 0
            || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on the loopback address");
        // The kernel stores the port in network byte order, so it is converted before it goes into
        // the address text.
        port_ = ntohs(address.sin_port);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // A connection waits in the queue.
    bool connected() const
    {
        // On a listening socket POLLIN means that a connection is ready to be accepted. The
        // timeout of 0 makes the call return at once, which lets a waiting loop call it
        // repeatedly. Nothing accepts the connection, so the answer stays true once it is. An
        // error gives -1 and so counts as not connected.
        pollfd entry { fd_.get(), POLLIN, 0 };
        return ::poll(&entry, 1, 0) == 1;
    }

private:
    shell::UniqueFd fd_;
    int port_ = 0;
};

TEST(HealthWait, ServerThatNeverAnswersEndsInTheTimeOutMessage)
{
    SilentServer server;
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({ .configured = true }));
    backend->answer("start", local_start(server.url()));
    PageApp page(backend);
    page.run([&](PageApp& page) {
        // The request is under way and hangs; the only timer that can end it is the page's own,
        // armed for what is left of the 45 seconds.
        ASSERT_TRUE(page.gui().wait_until([&] { return server.connected(); }));
        // The limit of 40000 tells the deadline timer from any short one. The timer is armed for
        // slightly less than 45000 ms, since some time has passed since the wait began, and the
        // gap leaves about five seconds for that. Waiting for it here makes sure that the jump
        // finds the timer already armed.
        ASSERT_TRUE(page.wait_for("window.testClock.pending().some((ms) => ms > 40000)"));
        EXPECT_EQ(page.visible_views(), Views { "loading" });

        page.jump(45001ms);
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("message"), kTimeOut);
    });
}

// ---------------------------------------------------------------------------------------
// The settings record, as the check sends it

TEST(Record, EachKindAndPasswordCaseIsBuiltFromTheForm)
{
    // Port 3307 and TLS off differ from the form's fallbacks of 3306 and a ticked box, so a form
    // that ignored the stored values could not pass.
    const Json stored_mysql = { { "host", "db.intern" }, { "port", 3307 }, { "database", "vb" },
        { "user", "anna" }, { "tls", false } };
    const Json with_password = read_answer(
        { .server_url = "https://alt.example.de", .password_saved = true, .mysql = stored_mysql });
    const Json without_password = read_answer(
        { .server_url = "https://alt.example.de", .password_saved = false, .mysql = stored_mysql });
    // Port and TLS absent, the address null: the form falls back to 3306, a ticked box and "".
    const Json sparse = { { "kind", "mysql" }, { "server_url", nullptr },
        { "mysql",
            { { "host", "db.intern" }, { "database", "vb" }, { "user", "anna" },
                { "password_saved", false } } },
        { "data_dir", "/tmp" } };
    // Builds the expected record from the stored MySQL values and lays the changes over them key
    // by key: passing only `keep_password` as false still leaves port 3307 and the other members.
    // The `mysql` object is expected for every kind, while the address is null unless the kind is
    // "server". The password is empty unless a new one was typed, as the stored one is never shown
    // to the page.
    auto record = [](const std::string& kind, Json server_url, Json mysql_changes = Json::object()) {
        Json mysql = { { "host", "db.intern" }, { "port", 3307 }, { "database", "vb" }, { "user", "anna" },
            { "password", "" }, { "keep_password", true }, { "tls", false } };
        mysql.update(mysql_changes);
        return Json { { "kind", kind }, { "server_url", server_url }, { "mysql", mysql } };
    };

    // One trip through the form: the stored settings it starts from, what the user does, and the
    // record that the check must then send.
    struct Case {
        std::string name;
        // Points at one of the three answers above, which are declared before the case list and so
        // outlive it.
        const Json* stored;
        std::function<void(PageApp&)> act;
        Json expected;
        bool clear_row_shown;
    };
    // The last case empties the port while SQLite is chosen. The form still passes its validation
    // then, and the record carries 0 for the missing number. Cases that need the MySQL or address
    // fields choose the kind before they type.
    const std::vector<Case> cases = {
        { "local after typing an address", &with_password,
            [](PageApp& p) {
                // The address is typed and then left behind by switching to SQLite, so the
                // expected null shows that the text in the unused field is not sent.
                p.choose("server");
                p.type("server_url", "https://neu.example.de");
                p.choose("sqlite");
            },
            record("sqlite", nullptr), false },
        { "server with its address", &with_password,
            [](PageApp& p) {
                p.choose("server");
                p.type("server_url", "https://neu.example.de");
            },
            record("server", "https://neu.example.de"), false },
        { "mysql keeps the stored password", &with_password, [](PageApp& p) { p.choose("mysql"); },
            record("mysql", nullptr), true },
        { "mysql removes the stored password", &with_password,
            [](PageApp& p) {
                p.choose("mysql");
                // Ticking the box turns `keep_password` to false while the password stays empty,
                // and this pair is what asks for removal. Typing a new password also turns it to
                // false, but sends the text along.
                p.tick("clear_password", true);
            },
            record("mysql", nullptr, { { "keep_password", false } }), true },
        { "mysql replaces the stored password", &with_password,
            [](PageApp& p) {
                p.choose("mysql");
                p.type("password", "neu & geheim");
            },
            record("mysql", nullptr, { { "password", "neu & geheim" }, { "keep_password", false } }), true },
        { "mysql without a stored password", &without_password, [](PageApp& p) { p.choose("mysql"); },
            record("mysql", nullptr, { { "keep_password", false } }), false },
        { "mysql with edited fields and TLS", &without_password,
            [](PageApp& p) {
                p.choose("mysql");
                p.type("host", "mariadb.lan");
                // Typed as text but expected as the number 3310 in the record, so the comparison
                // also covers the conversion.
                p.type("port", "3310");
                p.type("database", "finanzen");
                p.type("user", "bob");
                p.tick("tls", true);
            },
            record("mysql", nullptr,
                { { "host", "mariadb.lan" }, { "port", 3310 }, { "database", "finanzen" }, { "user", "bob" },
                    { "keep_password", false }, { "tls", true } }),
            false },
        { "read answer without port and TLS", &sparse,
            [](PageApp& p) {
                // The detour over the server choice puts text into the address field, which the
                // null in the stored settings had left empty. The record must still carry null for
                // the address after the change to MySQL.
                p.choose("server");
                p.type("server_url", "https://neu.example.de");
                p.choose("mysql");
            },
            record("mysql", nullptr, { { "port", 3306 }, { "keep_password", false }, { "tls", true } }),
            false },
        { "local with an emptied port", &with_password, [](PageApp& p) { p.type("port", ""); },
            record("sqlite", nullptr, { { "port", 0 } }), false },
    };

    auto backend = ScriptedBackend::create();
    backend->answer("read", with_password);
    backend->answer("test", Json { { "ok", true } });
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Back to the stored settings, as reopening the settings does.
            backend->answer("read", *c.stored);
            page.js("await readSettings();");
            backend->forget_calls();

            // Runs against a freshly filled form, so edits from the case before cannot leak into
            // this record.
            c.act(page);
            EXPECT_EQ(page.hidden("clear-password-row"), !c.clear_row_shown);
            page.click("test");
            ASSERT_TRUE(page.wait_idle());
            auto sent = backend->payloads("test");
            // A fatal check, because the next line takes the first element. It leaves only this
            // lambda, which also skips the remaining cases.
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], c.expected) << sent[0].dump();
            EXPECT_EQ(page.text("message"), "Verbindung erfolgreich.");
        }

        // The save carries the same record, then the page reads the stored settings again.
        backend->answer("read", with_password);
        page.js("await readSettings();");
        backend->forget_calls();
        backend->answer("save", Json { { "saved", true } });
        backend->answer("start", remote_start("https://neu.example.de"));
        page.choose("server");
        page.type("server_url", "https://neu.example.de");
        page.save();
        ASSERT_TRUE(page.wait_idle());
        // The order is part of the check: the settings are stored first, then the server is
        // started with them, and only then are they read back.
        EXPECT_EQ(backend->actions(), (std::vector<std::string> { "save", "start", "read" }));
        auto saved = backend->payloads("save");
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0], record("server", "https://neu.example.de")) << saved[0].dump();
    });
}

// ---------------------------------------------------------------------------------------
// Validation and the check's message

TEST(Validation, InvalidFormBlocksCheckAndSaveAndSaysWhy)
{
    // One invalid form, the message that explains it, and the field that should have the focus
    // afterwards.
    struct Case {
        std::string name;
        std::function<void(PageApp&)> act;
        std::string message;
        // The control that the engine's bubble points at, when it can be seen; "" for none.
        std::string focused;
    };
    // The browser cannot point its bubble at a field that is not displayed, so the message itself
    // has to name the field, its range and the group in which it is hidden.
    const std::string hidden_port = "„Port“ muss eine ganze Zahl von 1 bis 65535 sein. Das Feld gehört zu "
                                    "„MySQL-Verbindung“ und ist gerade ausgeblendet.";
    const std::vector<Case> cases = {
        { "port above the range while the MySQL fields are hidden",
            [](PageApp& p) {
                // The port can only be typed while its group is shown, so MySQL is chosen first
                // and then left again. 70000 is above the upper limit of 65535; the next case
                // tries 0, just below the lower limit of 1.
                p.choose("mysql");
                p.type("port", "70000");
                p.choose("sqlite");
                // Takes the focus off the control used last, so the button is clicked with no
                // field focused.
                p.js("document.activeElement.blur();");
            },
            hidden_port, "" },
        { "port zero while the MySQL fields are hidden",
            [](PageApp& p) {
                p.choose("mysql");
                p.type("port", "0");
                p.choose("sqlite");
                p.js("document.activeElement.blur();");
            },
            hidden_port, "" },
        { "server without an address", [](PageApp& p) { p.choose("server"); },
            "Bitte „Server-Adresse“ ausfüllen.", "server_url" },
        { "mysql without a host", [](PageApp& p) { p.choose("mysql"); }, "Bitte „Server“ ausfüllen.",
            "host" },
        { "mysql with an empty port",
            [](PageApp& p) {
                // The other required fields are filled so that the port is the only invalid one,
                // and so the one that is named.
                p.choose("mysql");
                p.type("host", "db.intern");
                p.type("database", "vb");
                p.type("user", "anna");
                p.type("port", "");
            },
            "Bitte „Port“ ausfüllen.", "port" },
    };

    // The save gets no scripted answer, because in this test none may reach the backend. The check
    // has one for the valid form at the end.
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({}));
    backend->answer("test", Json { { "ok", true } });
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            page.js("await readSettings();");
            backend->forget_calls();
            c.act(page);
            // Gives the name of the focused form field, or an empty text if nothing is focused or
            // the element has no name.
            const std::string focused = "return document.activeElement?.name ?? '';";
            for (const char* button : { "test", "save" }) {
                SCOPED_TRACE(button);
                // Emptied before each click, so the text found afterwards must come from this
                // button. Otherwise the save would pass with the message that the check left
                // behind.
                page.js("document.getElementById('message').textContent = '';");
                page.click(button);
                // Neither handler disabled the buttons, nothing reached the shell, and the message
                // line names the field.
                EXPECT_EQ(page.js("return document.getElementById('save').disabled;"), false);
                EXPECT_EQ(page.text("message"), c.message);
                EXPECT_EQ(page.visible_views(), Views { "setup" });
                EXPECT_TRUE(backend->calls().empty());
                if (!c.focused.empty()) {
                    EXPECT_EQ(page.js(focused), c.focused);
                }
            }
            // A submission that passes the button by is still stopped by the engine.
            page.js("document.getElementById('message').textContent = '';");
            // `requestSubmit` runs the browser's own validation and the submit event without a
            // click, so the button's click handler takes no part. This shows that the form does
            // not depend on that handler to hold back invalid input.
            page.js(
                "document.getElementById('settings-form').requestSubmit(document.getElementById('save'));");
            EXPECT_TRUE(backend->calls().empty());
        }
        // The same form, made valid, goes through: the blocking was the validation's.
        page.js("await readSettings();");
        backend->forget_calls();
        // Follows the same steps as the first case and then corrects the port from 70000 to 3306
        // while its group is hidden, so the value is the only difference between being blocked and
        // getting through.
        page.choose("mysql");
        page.type("port", "70000");
        page.choose("sqlite");
        page.type("port", "3306");
        page.click("test");
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(backend->actions(), std::vector<std::string> { "test" });
    });
}

TEST(Check, SuccessIsGreenAndALaterFailureRed)
{
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({}));
    backend->answer("test", Json { { "ok", true } });
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        // The browser gives computed colours in the `rgb(...)` form, whatever notation the style
        // sheet uses, so the expected values are written that way.
        const std::string colour = "return getComputedStyle(document.getElementById('message')).color;";
        page.click("test");
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.text("message"), "Verbindung erfolgreich.");
        EXPECT_EQ(page.js("return document.getElementById('message').className;"), "success");
        EXPECT_EQ(page.js(colour), "rgb(35, 99, 70)");

        const std::string refused = "Datenbank nicht erreichbar: Zugriff verweigert";
        // Replaces the earlier success for the same action. The failure runs in the same page on
        // purpose, because the `success` class from the first check has to be removed again.
        backend->answer("test", std::unexpected(refused));
        page.click("test");
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.text("message"), refused);
        EXPECT_EQ(page.js("return document.getElementById('message').classList.contains('success');"), false);
        EXPECT_EQ(page.js(colour), "rgb(155, 53, 41)");
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(backend->actions(), (std::vector<std::string> { "read", "test", "test" }));
    });
}

// ---------------------------------------------------------------------------------------
// Reopening the settings

TEST(Settings, CancelKeepsTheLoadedInterfaceAndARemoteSaveUnloadsIt)
{
    LocalServer server;
    auto backend = configured_local(server);
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        ASSERT_EQ(page.visible_views(), Views { "workspace" });
        // The first load has to be counted before the settings are opened, so that a second hit
        // further down could only be a reload.
        ASSERT_TRUE(page.gui().wait_until([&] { return server.http.hits("/") == 1; }));

        page.click("open-settings");
        ASSERT_TRUE(page.wait_for("!document.getElementById('setup').hidden"));
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("heading"), "Verbindungs-Einstellungen");
        EXPECT_FALSE(page.hidden("cancel"));
        EXPECT_EQ(page.text("message"), "");
        // Unsaved edits stay in the form after cancelling; nothing is called for them.
        page.choose("mysql");
        // Cancelling switches the view without a call to the backend, so the result can be checked
        // at once.
        page.click("cancel");
        EXPECT_EQ(page.visible_views(), Views { "workspace" });
        EXPECT_EQ(page.js("return document.getElementById('workspace').getAttribute('src');"), server.url());
        EXPECT_EQ(page.js("return document.querySelector('input[name=kind]:checked').value;"), "mysql");
        // A request issued after the cancel has reached the server; a reload would have come first.
        page.js("await fetch(" + js_string(server.url() + "/probe") + ");");
        EXPECT_EQ(server.http.hits("/probe"), 1u);
        EXPECT_EQ(server.http.hits("/"), 1u);
        // The second read belongs to opening the settings. Neither the edit nor the cancel adds an
        // entry.
        EXPECT_EQ(backend->actions(), (std::vector<std::string> { "read", "start", "read" }));

        // Switching to a remote server while the local interface is loaded.
        page.click("open-settings");
        ASSERT_TRUE(page.wait_for("!document.getElementById('setup').hidden"));
        EXPECT_EQ(page.text("heading"), "Verbindungs-Einstellungen");
        // All three answers are set before the save, because the page asks for them one after
        // another without returning to the test.
        backend->answer("save", Json::object());
        backend->answer("start", remote_start("https://vorblin.example.de/"));
        backend->answer("read",
            read_answer(
                { .kind = "server", .configured = true, .server_url = "https://vorblin.example.de/" }));
        page.choose("server");
        page.type("server_url", "https://vorblin.example.de/");
        page.save();
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "server-status" });
        // Removing the attribute is what unloads the local interface; merely hiding the frame
        // would leave its page running behind the status view.
        EXPECT_EQ(page.js("return document.getElementById('workspace').hasAttribute('src');"), false);
        EXPECT_EQ(page.text("server-address"), "https://vorblin.example.de/");
        EXPECT_EQ(page.text("backend-label"), "Vorblin-Server");

        // Cancelling now returns to the server status, not to the emptied frame. The save left
        // its progress text in the hidden message line; opening the settings clears it.
        EXPECT_EQ(page.text("message"), "Verbindung wird geprüft …");
        page.click("open-settings");
        ASSERT_TRUE(page.wait_for("!document.getElementById('setup').hidden"));
        EXPECT_EQ(page.text("message"), "");
        page.click("cancel");
        EXPECT_EQ(page.visible_views(), Views { "server-status" });
    });
}

// ---------------------------------------------------------------------------------------
// Failures show the shell's message exactly

struct StartupFailure {
    // A failure during start-up and the text it must show. `configured` has to be true for a
    // failing start, since the page asks for a start only then. For a failing read it has no
    // effect, because that answer is replaced.
    std::string name;
    bool configured;
    std::string failing;  // "read" or "start"
    std::string message;
};

// Lets googletest print the case by its name in place of its bytes.
void PrintTo(const StartupFailure& failure, std::ostream* out)
{
    *out << failure.name;
}

// Exists only to bind the parameter type to the test below.
class StartupFailures : public ::testing::TestWithParam<StartupFailure> { };

TEST_P(StartupFailures, ShowTheMessageInTheSetupView)
{
    auto backend = ScriptedBackend::create();
    backend->answer("read",
        read_answer(
            { .kind = "server", .configured = GetParam().configured, .server_url = "vorblin.example.de" }));
    backend->answer("start", remote_start("https://vorblin.example.de"));
    // Has to come after the two good answers, since it replaces the one for the failing action and
    // leaves the other in place.
    backend->answer(GetParam().failing, std::unexpected(GetParam().message));
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("message"), GetParam().message);
        EXPECT_EQ(page.js("return document.getElementById('message').classList.contains('success');"), false);
        EXPECT_TRUE(page.hidden("open-settings"));
        EXPECT_EQ(page.text("backend-label"), "");
        // Only a failed read leaves the form as the markup defines it. After a failed start the
        // form has already been filled, so the rest does not apply to that case.
        if (GetParam().failing != "read")
            return;
        // Nothing has disabled the address field yet, so an unchanged form sends its text.
        backend->answer("test", Json::object());
        page.click("test");
        ASSERT_TRUE(page.wait_idle());
        auto sent = backend->payloads("test");
        ASSERT_EQ(sent.size(), 1u);
        // The values the markup gives the form: port 3306, TLS ticked, the rest empty.
        // `keep_password` is false because no read has reported a stored password. The address is
        // expected as an empty text here, in contrast to the null that a filled form sends for
        // SQLite.
        const Json markup_defaults = { { "host", "" }, { "port", 3306 }, { "database", "" }, { "user", "" },
            { "password", "" }, { "keep_password", false }, { "tls", true } };
        EXPECT_EQ(
            sent[0], (Json { { "kind", "sqlite" }, { "server_url", "" }, { "mysql", markup_defaults } }))
            << sent[0].dump();
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupFailures,
    ::testing::Values(StartupFailure { "read", false, "read", "Einstellungen konnten nicht gelesen werden" },
        StartupFailure { "start", true, "start", "Ungültige Server-Adresse" }),
    [](const auto& info) { return info.param.name; });

TEST(Failures, SaveStartReopenAndReadShowTheirMessages)
{
    auto backend = configured_remote();
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        ASSERT_EQ(page.visible_views(), Views { "server-status" });

        // Reopening the server window fails: back to the form, the header as it was.
        backend->forget_calls();
        backend->answer("start", std::unexpected(std::string("Serverfenster konnte nicht geöffnet werden")));
        page.click("reopen-server");
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("message"), "Serverfenster konnte nicht geöffnet werden");
        EXPECT_EQ(page.text("backend-label"), "Vorblin-Server");
        EXPECT_FALSE(page.hidden("open-settings"));
        // Reopening the window asks only for a start and does not read the settings again, even
        // when it fails.
        EXPECT_EQ(backend->actions(), std::vector<std::string> { "start" });

        // `script` sets the backend's answers for one save, and `actions` shows how far the save
        // got: a start may follow only if the save itself succeeded.
        struct Case {
            std::string name;
            std::function<void()> script;
            std::string message;
            std::vector<std::string> actions;
        };
        const std::string refused = "Für entfernte Server ist HTTPS nötig.";
        const std::vector<Case> saves = {
            { "the backend refuses the save", [&] { backend->answer("save", std::unexpected(refused)); },
                refused, { "save" } },
            { "the save escapes its job", [&] { backend->answer_throwing("save"); },
                "Speichern fehlgeschlagen", { "save" } },
            { "the start after the save fails",
                [&] {
                    backend->answer("save", Json::object());
                    backend->answer("start", std::unexpected(std::string("Server-Adresse fehlt")));
                },
                "Server-Adresse fehlt", { "save", "start" } },
        };
        for (const auto& c : saves) {
            SCOPED_TRACE(c.name);
            // Answers stay in place from one case to the next. The start still fails from the
            // reopening above, which does no harm in the first two cases because their saves never
            // get that far.
            c.script();
            backend->forget_calls();
            page.save();
            ASSERT_TRUE(page.wait_idle());
            EXPECT_EQ(page.visible_views(), Views { "setup" });
            EXPECT_EQ(page.text("message"), c.message);
            EXPECT_EQ(backend->actions(), c.actions);
        }

        // Reading for the reopened settings fails.
        backend->answer("read", std::unexpected(std::string("Einstellungsdatei ist beschädigt")));
        page.click("open-settings");
        // The setup view is already showing, so its appearance cannot serve as the signal. The
        // wait looks for a change from the last case's message instead, and this literal has to
        // follow if the order or the texts of the cases change.
        ASSERT_TRUE(
            page.wait_for("document.getElementById('message').textContent !== 'Server-Adresse fehlt'"));
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("message"), "Einstellungsdatei ist beschädigt");
    });
}

// ---------------------------------------------------------------------------------------
// After a failure, "Abbrechen" leads only to what still runs

// Where the keyboard focus is in the page: the focused element's id, or its tag name.
std::string focused(PageApp& page)
{
    // Without a focused element the script gives an empty text, and a result that is not a string
    // is treated the same way. Tag names come in upper case, which is why the loading view's
    // heading, having no id, is reported as "H2".
    auto id = page.js("const e = document.activeElement; return e ? (e.id || e.tagName) : '';");
    return id.is_string() ? id.get<std::string>() : "";
}

TEST(AfterFailure, CancelIsOfferedOnlyWhereWhatItReturnsToStillRuns)
{
    // Each case starts from a running server, opens the settings and makes something fail.
    // `cancel_offered` states whether what was shown before can still be returned to; if not,
    // `back_to` stays empty and is not looked at.
    struct Case {
        std::string name;
        bool remote_first;  // the shown server before: the server window, else a local interface
        // Scripts the failure on the backend (and the servers) and acts on the opened settings.
        std::function<void(PageApp&, ScriptedBackend&, LocalServer& shown, LocalServer& next)> act;
        std::string message;
        bool cancel_offered;
        std::string back_to;  // the view that "Abbrechen" shows
    };
    const std::string time_out = kTimeOut;
    const std::vector<Case> cases = {
        { "the saved local server never answers: the one before was stopped", false,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer& next) {
                // `next` has had no request yet, so a limit of 1 << 30 keeps it refusing for the
                // whole test.
                next.not_ready = 1 << 30;
                b.answer("save", Json::object());
                b.answer("start", local_start(next.url()));
                p.save();
                // The clock may be moved only once the wait has begun, because the deadline counts
                // from there. 46 seconds is past the limit of 45.
                ASSERT_TRUE(p.wait_for("!document.getElementById('loading').hidden"));
                EXPECT_EQ(focused(p), "H2") << "the loading view's heading";
                p.jump(46s);
            },
            time_out, false, "" },
        { "the backend refuses the save: the local server runs on", false,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer&) {
                b.answer("save", std::unexpected(std::string("Datenbank nicht erreichbar")));
                p.save();
            },
            "Datenbank nicht erreichbar", true, "workspace" },
        { "a local start after the save fails and the local server is gone", false,
            [](PageApp& p, ScriptedBackend& b, LocalServer& shown, LocalServer&) {
                // Plays a local server that has gone: the fixture still runs, but its health path
                // no longer answers 200. The remote case below fails in the same way with a
                // healthy server, and there the way back stays open.
                shown.not_ready = 1 << 30;
                b.answer("save", Json::object());
                b.answer("start", std::unexpected(std::string("Kein lokaler Port verfügbar")));
                p.save();
            },
            "Kein lokaler Port verfügbar", false, "" },
        { "a remote start after the save fails: the local server runs on", false,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer&) {
                b.answer("save", Json::object());
                b.answer("start", std::unexpected(std::string("Ungültige Server-Adresse")));
                p.choose("server");
                p.type("server_url", "https://x");
                p.save();
            },
            "Ungültige Server-Adresse", true, "workspace" },
        { "a local start fails while the server window was shown: the local road closed it", true,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer&) {
                // The save succeeds and the start fails, as in the remote case above. What differs
                // is the kind: a local start closes the server window before it fails, so there is
                // no window left to return to.
                b.answer("save", Json::object());
                b.answer("start", std::unexpected(std::string("Logdatei nicht beschreibbar")));
                p.choose("sqlite");
                p.save();
            },
            "Logdatei nicht beschreibbar", false, "" },
        { "a remote save refused while the server window was shown", true,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer&) {
                b.answer("save", std::unexpected(std::string("Für entfernte Server ist HTTPS nötig.")));
                // The page itself lets an `http` address through, and the refusal comes from the
                // scripted save. As the save failed, nothing was started or closed, and the server
                // status is still valid.
                p.type("server_url", "http://unsicher.example.de");
                p.save();
            },
            "Für entfernte Server ist HTTPS nötig.", true, "server-status" },
        { "the read after a successful save fails: the saved server replaced the one before", false,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer& next) {
                // Save and start both succeed and `next` is healthy, so the server changes and
                // only the final read fails. Going back would lead to the interface of the server
                // that was replaced.
                b.answer("save", Json::object());
                b.answer("start", local_start(next.url()));
                b.answer("read", std::unexpected(std::string("Einstellungsdatei ist beschädigt")));
                p.save();
            },
            "Einstellungsdatei ist beschädigt", false, "" },
        { "the answer to an empty failure message", false,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer&) {
                // An empty message would leave the user with a blank line, so the page puts its
                // own general text there.
                b.answer("save", std::unexpected(std::string("")));
                p.save();
            },
            "Unbekannter Fehler des Backends", true, "workspace" },
        { "a start answer without an address", false,
            [](PageApp& p, ScriptedBackend& b, LocalServer&, LocalServer&) {
                b.answer("save", Json::object());
                // The start counts as successful but carries a port and no address, so the page
                // raises the error itself, which explains the "Error: " prefix.
                b.answer("start", Json { { "port", 1 } });
                p.save();
            },
            "Error: Die Antwort des Backends nennt keine Serveradresse.", false, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both servers are new for each case, so raised limits and request counts do not carry
        // over. They are declared before the page and so outlive it.
        LocalServer shown, next;
        auto backend = c.remote_first ? configured_remote() : configured_local(shown);
        PageApp page(backend);
        page.run([&](PageApp& page) {
            ASSERT_TRUE(page.wait_idle());
            const std::string first = c.remote_first ? "server-status" : "workspace";
            ASSERT_EQ(page.visible_views(), Views { first });
            // The focus has to move with the view, or a keyboard user would be left on a control
            // that is no longer displayed.
            EXPECT_EQ(focused(page), c.remote_first ? "server-status-heading" : "workspace");
            page.click("open-settings");
            ASSERT_TRUE(page.wait_for("!document.getElementById('setup').hidden"));
            EXPECT_EQ(focused(page), "heading");

            c.act(page, *backend, shown, next);
            ASSERT_TRUE(page.wait_idle(60s));
            EXPECT_EQ(page.visible_views(), Views { "setup" });
            EXPECT_EQ(page.text("message"), c.message);
            EXPECT_EQ(focused(page), "heading");
            EXPECT_EQ(page.hidden("cancel"), !c.cancel_offered);
            // The reopened settings offer the same.
            backend->answer("read", read_answer({}));
            page.click("open-settings");
            ASSERT_TRUE(page.wait_for("document.getElementById('message').textContent === ''"));
            EXPECT_EQ(page.hidden("cancel"), !c.cancel_offered);
            // Ends the lambda for this case only; the loop goes on with the next one. Without a
            // visible cancel button there is nothing left to click.
            if (!c.cancel_offered)
                return;
            page.click("cancel");
            EXPECT_EQ(page.visible_views(), Views { c.back_to });
            EXPECT_EQ(focused(page), c.back_to == "workspace" ? "workspace" : "server-status-heading");
            if (c.back_to == "workspace") {
                // The frame must still hold the address of the first server, not that of `next`.
                EXPECT_EQ(
                    page.js("return document.getElementById('workspace').getAttribute('src');"), shown.url());
            }
        });
    }
}

TEST(AfterFailure, AFailedReadOfTheReopenedSettingsKeepsTheInterfaceReachable)
{
    LocalServer server;
    auto backend = configured_local(server);
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        ASSERT_EQ(page.visible_views(), Views { "workspace" });
        // Set only after start-up has succeeded, so the failure hits the read that opening the
        // settings triggers.
        backend->answer("read", std::unexpected(std::string("Einstellungsdatei ist beschädigt")));
        page.click("open-settings");
        ASSERT_TRUE(page.wait_for("document.getElementById('message').textContent !== ''"));
        EXPECT_EQ(page.visible_views(), Views { "setup" });
        EXPECT_EQ(page.text("message"), "Einstellungsdatei ist beschädigt");
        EXPECT_EQ(page.text("heading"), "Verbindungs-Einstellungen");
        // Fatal, because the click that follows needs the button to be visible.
        ASSERT_FALSE(page.hidden("cancel"));
        page.click("cancel");
        EXPECT_EQ(page.visible_views(), Views { "workspace" });
        EXPECT_EQ(server.http.hits("/"), 1u) << "the interface was not loaded again";
    });
}

TEST(Fallbacks, MissingMembersAndLongMessages)
{
    auto backend = ScriptedBackend::create();
    // Only this one member is taken out, so the form fills normally and the missing directory
    // alone has to be replaced by a word.
    Json without_dir = read_answer({});
    without_dir.erase("data_dir");
    backend->answer("read", without_dir);
    PageApp page(backend);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.text("storage-path"), "Lokales Datenverzeichnis: unbekannt");

        // A failure without any text, and one long word that must not widen the form.
        backend->answer("test", std::unexpected(std::string("   ")));
        page.click("test");
        ASSERT_TRUE(page.wait_idle());
        EXPECT_EQ(page.text("message"), "Unbekannter Fehler des Backends");
        // 400 letters without a space give the browser no ordinary place to break the line, so the
        // text fits only if the style allows a break inside a word.
        const std::string word(400, 'x');
        backend->answer("test", std::unexpected("Fehler:" + word));
        page.click("test");
        ASSERT_TRUE(page.wait_idle());
        // `scrollWidth` grows beyond `clientWidth` when content sticks out sideways. The form is
        // measured as well as the line, since the line could fit its own box and still have
        // widened the form around it.
        EXPECT_EQ(page.js("const line = document.getElementById('message');"
                          "return line.scrollWidth <= line.clientWidth"
                          " && document.getElementById('settings-form').scrollWidth"
                          " <= document.getElementById('settings-form').clientWidth;"),
            true);
    });
}

}  // namespace
}  // namespace vorblin::page_test
