// The serve form: the local HTTP server, its headers, and how it ends.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "process.hpp"
#include "shell/fd.hpp"

namespace devbackend_test {
namespace {

using vorblin::shell::UniqueFd;

// Runs the development backend's serve form as a child process and judges it from outside: by its
// HTTP answers, exit status, log text and the files in its data directory. The fixture holds the
// directory, the port and the child. Tests that need a working server call start() first and then
// use the port it chose, while tests of a refused start spawn the backend themselves and wait for
// its exit. A last test outside the fixture points the backend's "test" action at an openssl TLS
// server. The constant below is a recognisable password that the log is searched for.
constexpr const char* secret = "Serve-Geheimnis-0815";

// start() and save() use fatal assertions, which only return from the helper itself. A test
// therefore wraps each call in ASSERT_NO_FATAL_FAILURE, or it would go on with a server that isn't
// there.
class Serve : public ::testing::Test {
protected:
    // Starts the server with the arguments in an unusual order (all must be accepted in any
    // order) and waits until it answers /healthz, or fails the test if it ends first.
    void start(pid_t parent = ::getpid())
    {
        // Another process may take the free port before the server binds it: try a few.
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Stored in the member, so after a retry the tests talk to the port of the attempt
            // that succeeded.
            port = free_port();
            server = spawn(backend_path(),
                { "serve", "--port", std::to_string(port), "--parent-pid", std::to_string(parent),
                    "--data-dir", dir.path().string() },
                log());
            // An ended server also satisfies the wait, so a failed start is noticed at once
            // instead of using up the deadline. The running() check after the assertion tells the
            // two outcomes apart.
            bool healthy = eventually([&] {
                if (!server.running())
                    return true;
                auto response = http_get(port, "/healthz");
                return response && response->status == 200;
            });
            ASSERT_TRUE(healthy) << read_file(log());
            if (server.running())
                return;
            // Only the message about an unavailable port earns another attempt. Any other early
            // end leaves the loop and fails with the log, to which spawn appends, so it holds the
            // output of all attempts.
            if (read_file(log()).find("ist nicht verfügbar") == std::string::npos)
                break;
        }
        FAIL() << "the server ended: " << read_file(log());
    }

    std::filesystem::path log() const { return dir.path() / "backend.log"; }

    // Stores the record through a separate run of the backend on the same data directory. Call it
    // before the server is spawned, so that the server finds the record when it starts.
    void save(const Json& record)
    {
        RunResult saved = backend_action("save", dir.path(), record);
        ASSERT_EQ(saved.status, 0) << saved.out;
    }

    TempDir dir;
    int port = 0;
    // Declared after dir and so destroyed before it: the directory with the log and the database
    // outlives the child's handle.
    ChildProcess server;
};

TEST_F(Serve, AnswersHealthReadableAndFramableOnlyByTheLauncherPage)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto sqlite = dir.path() / "vorblin-dev.sqlite3";
    // Healthy means the database exists already, not merely that the port is open.
    ASSERT_TRUE(std::filesystem::exists(sqlite));
    // An empty file would only show that the database was opened, not that anything was written to
    // it.
    EXPECT_GT(std::filesystem::file_size(sqlite), 0u);

    auto health = http_get(port, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->header("access-control-allow-origin"), "vorblin://localhost");

    // The unknown path is included because the policy must be on error answers too, not just on
    // pages that exist.
    for (const std::string path : { "/healthz", "/", "/gibt-es-nicht" }) {
        SCOPED_TRACE(path);
        auto response = http_get(port, path);
        ASSERT_TRUE(response);
        std::string policy = response->header("content-security-policy");
        EXPECT_NE(policy.find("frame-ancestors vorblin://localhost"), std::string::npos) << policy;
        // A trailing slash would block the launcher page, and no other ancestor may be named.
        EXPECT_EQ(policy.find("frame-ancestors vorblin://localhost/"), std::string::npos) << policy;
        EXPECT_EQ(policy.find("*"), std::string::npos) << policy;
    }

    auto root = http_get(port, "/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    EXPECT_NE(root->header("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(root->body.find("lang=\"de\""), std::string::npos);
    EXPECT_NE(root->body.find("Entwicklungsserver"), std::string::npos);
    EXPECT_NE(root->body.find("SQLite-Datenbank " + sqlite.string()), std::string::npos) << root->body;
    EXPECT_EQ(http_get(port, "/gibt-es-nicht")->status, 404);
}

TEST_F(Serve, AnswersOnlyRequestsAddressedToItsOwnHostAndPort)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string p = std::to_string(port);
    // A neighbouring port that stays in range: 8080 gives 8081, while 65535 gives 65534 because
    // 65536 is no port.
    const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
    struct Case {
        std::string path;
        std::string host_line;
        int status;
    };
    const Case cases[] = {
        { "/", "Host: 127.0.0.1:" + p, 200 },
        { "/", "Host: localhost:" + p, 200 },
        { "/", "Host: LocalHost:" + p, 200 },
        { "/healthz", "Host: localhost:" + p, 200 },
        // A rebinding page's own name, and near misses of ours.
        { "/", "Host: rebind.example:" + p, 421 },
        { "/healthz", "Host: rebind.example:" + p, 421 },
        { "/", "Host: 127.0.0.1", 421 },
        { "/", "Host: localhost", 421 },
        { "/", "Host: 127.0.0.1:" + other, 421 },
        { "/", "Host: 127.0.0.2:" + p, 421 },
        { "/", "Host: localhost.:" + p, 421 },
        { "/", "Host: [::1]:" + p, 421 },
        { "/", "Host: 2130706433:" + p, 421 },
        // What the HTTP library itself finds malformed it refuses before asking us.
        { "/", "Host: 127.0.0.1:" + p + ".evil.example", 400 },
        { "/", "", 400 },
        // An absolute target names the host that counts.
        { "http://rebind.example:" + p + "/", "Host: 127.0.0.1:" + p, 421 },
        { "http://127.0.0.1:" + p + "/", "Host: 127.0.0.1:" + p, 200 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " with \"" + c.host_line + "\"");
        // The empty host_line is still a value, so http_get sends no Host header for it. Only
        // nullopt would bring back the default line.
        auto response = http_get(port, c.path, c.host_line);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        // A refused request must get neither content nor the headers that let the launcher page
        // read or frame an answer.
        if (c.status != 200) {
            EXPECT_EQ(response->body, "");
            EXPECT_EQ(response->header("content-security-policy"), "");
            EXPECT_EQ(response->header("access-control-allow-origin"), "");
        }
    }
}

// The server's peak memory in KiB, from the kernel's record of the process.
long peak_kib(pid_t pid)
{
    // The line looks like "VmHWM:   12345 kB". Skipping the six characters of the label leaves the
    // number, and stol passes over the blanks before it and stops at the unit. The process must
    // still be running, since the kernel lists no memory figures for one that has ended.
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST_F(Serve, RefusesBeforeTheBodyAndCutsOffClientsThatSendTooMuchOrTooSlowly)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string us = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string huge = "Content-Length: 800000000\r\n";
    struct Case {
        const char* what;
        std::string head;  // the request without any of its body
        int status;
    };
    // The first case breaks two rules at once and expects 421, which fixes the order: the host is
    // checked before the size. The limit is 65536 bytes, so 65537 is the smallest length refused.
    // A chunked body announces no length to compare and gets 411 instead.
    const Case cases[] = {
        { "another host, a huge body",
            "POST / HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port) + "\r\n" + huge + "\r\n", 421 },
        { "our host, a huge body", "POST / HTTP/1.1\r\n" + us + huge + "\r\n", 413 },
        { "a GET with a huge body", "GET / HTTP/1.1\r\n" + us + huge + "\r\n", 413 },
        { "a body one byte too large", "POST / HTTP/1.1\r\n" + us + "Content-Length: 65537\r\n\r\n", 413 },
        { "a body of unknown length", "POST / HTTP/1.1\r\n" + us + "Transfer-Encoding: chunked\r\n\r\n",
            411 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Answered with nothing of the body sent: the server never waits for it.
        auto response = http_request(port, c.head);
        // http_request reads up to the end of the connection, so an answer here also means that
        // the server closed it after refusing.
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
    }
    // A body that fits is read, and the method refused as before.
    auto small = http_request(port,
        "POST / HTTP/1.1\r\n" + us + "Content-Length: 65536\r\nConnection: close\r\n\r\n"
            + std::string(65536, 'x'));
    ASSERT_TRUE(small);
    // 405 rather than 413 shows that exactly 65536 bytes pass the size check. The request asks for
    // "Connection: close" because the helper reads until the connection ends.
    EXPECT_EQ(small->status, 405);

    // A client that sends its huge body anyway: the server has answered and closed, and holds
    // none of it.
    {
        auto connection = open_connection(port);
        ASSERT_TRUE(connection);
        const std::string head = cases[0].head;
        // MSG_NOSIGNAL matters for the sends from here on: writing to a connection the server has
        // closed would otherwise raise SIGPIPE and kill the test program.
        ASSERT_EQ(::send(connection.get(), head.data(), head.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(head.size()));
        const std::string block(1 << 20, 'x');
        // Offers up to 200 blocks of 1 MiB, about three times the memory limit checked below, so a
        // server that kept them would exceed it. A failed send is the expected end, not an error.
        for (int i = 0; i < 200; ++i)
            if (::send(connection.get(), block.data(), block.size(), MSG_NOSIGNAL) < 0)
                break;
    }
    // The limit is 64 MiB, in KiB. The peak is used because it still shows a buffer that has been
    // freed since.
    EXPECT_LT(peak_kib(server.pid()), 64 * 1024) << "KiB at the peak";

    // Too slowly: a request that never ends its headers, and a connection that sends nothing.
    for (const std::string& start : { std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1"), std::string() }) {
        SCOPED_TRACE(start.empty() ? "silent" : "unfinished headers");
        auto connection = open_connection(port);
        ASSERT_TRUE(connection);
        // For the silent client this sends nothing: send returns 0, which equals the empty size,
        // so one assertion serves both cases.
        ASSERT_EQ(::send(connection.get(), start.data(), start.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(start.size()));
        bool closed = eventually(
            [&] {
                char byte = 0;
                pollfd fd { connection.get(), POLLIN, 0 };
                // Closed means that recv returns 0 for an orderly end or -1 for a reset. If the
                // server sends an error answer first, each try takes one byte of it and reports
                // "not yet", until the end is reached.
                return ::poll(&fd, 1, 0) == 1 && ::recv(connection.get(), &byte, 1, MSG_DONTWAIT) <= 0;
            },
            30s);
        EXPECT_TRUE(closed) << "the connection is still open";
    }
    // Cutting those clients off must not have cost the server its ability to answer others.
    auto health = http_get(port, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(Serve, EndsCleanlyOnSigtermAndNeverLogsThePassword)
{
    // A stored password while SQLite is in use: it is in the file, never in the log.
    Json record = { { "kind", "sqlite" }, { "server_url", nullptr },
        { "mysql",
            { { "host", "db" }, { "port", 3306 }, { "database", "v" }, { "user", "u" },
                { "password", secret }, { "keep_password", false }, { "tls", true } } } };
    ASSERT_NO_FATAL_FAILURE(save(record));
    ASSERT_NO_FATAL_FAILURE(start());
    server.signal(SIGTERM);
    auto status = server.wait(generous);
    ASSERT_TRUE(status) << "still running after SIGTERM";
    EXPECT_EQ(*status, 0) << read_file(log());
    std::string text = read_file(log());
    // Without this check an empty log would pass the password search below and prove nothing.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The port is free again.
    EXPECT_FALSE(http_get(port, "/healthz"));
}

TEST_F(Serve, EndsByItselfWhenTheParentProcessIsGone)
{
    // The test spawns both processes, so the server has to watch the process named by
    // --parent-pid. The sleep is long enough that it cannot end by itself during the test.
    ChildProcess parent = spawn("/bin/sleep", { "600" }, dir.path() / "parent.log");
    ASSERT_NO_FATAL_FAILURE(start(parent.pid()));
    // Rules out a server that had already ended for another reason before its parent was killed.
    ASSERT_TRUE(server.running());
    parent.signal(SIGKILL);
    // Waiting also reaps the process. Until then a killed child remains as a zombie and its pid
    // still exists, so the server could take it for alive.
    ASSERT_TRUE(parent.wait(generous));

    auto gone = std::chrono::steady_clock::now();
    auto status = server.wait(generous);
    ASSERT_TRUE(status) << "server outlived its parent: " << read_file(log());
    EXPECT_EQ(*status, 0);
    // Only recorded in the test report. The test itself sets no limit tighter than the wait above.
    RecordProperty("exit_after_parent_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone)
                .count()));
}

TEST_F(Serve, DoesNotStartForAParentThatIsAlreadyGone)
{
    pid_t dead = 0;
    {
        ChildProcess parent = spawn("/bin/true", {}, dir.path() / "parent.log");
        dead = parent.pid();
        // Once reaped, the pid no longer names a process, which is the state the server has to
        // detect.
        ASSERT_TRUE(parent.wait(generous));
    }
    port = free_port();
    // Spawned directly, because start() treats a server that ends as a failure and here the end is
    // what is wanted.
    server = spawn(backend_path(),
        { "serve", "--data-dir", dir.path().string(), "--port", std::to_string(port), "--parent-pid",
            std::to_string(dead) },
        log());
    auto status = server.wait(generous);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(read_file(log()).find("Elternprozess"), std::string::npos) << read_file(log());
}

TEST_F(Serve, FailsVisiblyWhenThePortIsTaken)
{
    UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname then
    // reads it back. The socket stays open until the test ends, which keeps the port taken
    // throughout.
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &length);
    int busy = ntohs(address.sin_port);

    server = spawn(backend_path(),
        { "serve", "--data-dir", dir.path().string(), "--port", std::to_string(busy), "--parent-pid",
            std::to_string(::getpid()) },
        log());
    auto status = server.wait(generous);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(read_file(log()).find("Port " + std::to_string(busy)), std::string::npos) << read_file(log());
}

TEST_F(Serve, MysqlServerDoesNotReportHealthyWithoutItsDatabase)
{
    // The database address is a port that was just free, so the connection should be refused
    // quickly. The server's own port is asked for separately below.
    Json record = { { "kind", "mysql" }, { "server_url", nullptr },
        { "mysql",
            { { "host", "127.0.0.1" }, { "port", free_port() }, { "database", "v" }, { "user", "u" },
                { "password", secret }, { "keep_password", false }, { "tls", false } } } };
    ASSERT_NO_FATAL_FAILURE(save(record));
    port = free_port();
    server = spawn(backend_path(),
        { "serve", "--data-dir", dir.path().string(), "--port", std::to_string(port), "--parent-pid",
            std::to_string(::getpid()) },
        log());
    auto status = server.wait(generous);
    ASSERT_TRUE(status) << "serves although its database is unreachable";
    EXPECT_NE(*status, 0);
    std::string text = read_file(log());
    EXPECT_NE(text.find("MySQL-Verbindung fehlgeschlagen"), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // An unreachable MySQL server must not make the backend fall back to a new SQLite database.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "vorblin-dev.sqlite3"));
}

// The "server" check requests the address; a running development server is a real target.
TEST_F(Serve, ServerCheckReportsReachability)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto check = [&](const std::string& url) {
        Json record = { { "kind", "server" }, { "server_url", url }, { "mysql", Json::object() } };
        // The check runs on a data directory of its own, apart from the one the running server
        // uses.
        TempDir other;
        return backend_action("test", other.path(), record);
    };
    RunResult reachable = check("http://127.0.0.1:" + std::to_string(port) + "/healthz");
    EXPECT_EQ(reachable.status, 0) << reachable.out;
    // The default false turns a missing "ok" into a failed expectation.
    EXPECT_EQ(json_of(reachable).value("ok", false), true) << reachable.out;

    // A missing page still proves that the server answers.
    EXPECT_EQ(check("http://127.0.0.1:" + std::to_string(port) + "/fehlt").status, 0);

    RunResult unreachable = check("http://127.0.0.1:" + std::to_string(free_port()) + "/");
    EXPECT_NE(unreachable.status, 0);
    std::string error = json_of(unreachable).value("error", "");
    EXPECT_NE(error.find("nicht erreichbar"), std::string::npos) << unreachable.out;
}

}  // namespace
}  // namespace devbackend_test

namespace devbackend_test {
namespace {

// An HTTPS server whose certificate no one vouches for: the check must refuse it rather than
// call a server reachable that anyone in between could impersonate.
TEST(ServerCheck, RefusesACertificateThatDoesNotVerify)
{
    TempDir dir;
    RunResult certificate = run("/usr/bin/openssl",
        { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
            "subjectAltName=IP:127.0.0.1", "-keyout", (dir.path() / "key.pem").string(), "-out",
            (dir.path() / "cert.pem").string() });
    ASSERT_EQ(certificate.status, 0) << certificate.err;
    int port = free_port();
    ChildProcess tls_server = spawn("/usr/bin/openssl",
        { "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
            (dir.path() / "cert.pem").string(), "-key", (dir.path() / "key.pem").string() },
        dir.path() / "s_server.log");
    // Ends on either outcome, as in start(). The next assertion then makes sure it was the open
    // port and not an early exit.
    ASSERT_TRUE(eventually([&] { return !tls_server.running() || can_connect(port); }));
    ASSERT_TRUE(tls_server.running()) << read_file(dir.path() / "s_server.log");

    Json record
        = { { "kind", "server" }, { "server_url", "https://127.0.0.1:" + std::to_string(port) + "/" } };
    RunResult refused = backend_action("test", dir.path(), record);
    EXPECT_NE(refused.status, 0) << refused.out;
    // The message must speak of the secure connection. The exit status alone would also fit a
    // server that was merely unreachable.
    EXPECT_NE(json_of(refused).value("error", "").find("sichere Verbindung"), std::string::npos)
        << refused.out;
}

}  // namespace
}  // namespace devbackend_test
