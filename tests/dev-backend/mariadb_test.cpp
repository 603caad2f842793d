// Checks against a real MariaDB server from Debian's mariadb-server, started on a loopback port
// in a temporary directory for this suite only.

#include <signal.h>

#include <gtest/gtest.h>
#include <mysql.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "process.hpp"

namespace devbackend_test {
namespace {

constexpr const char* server_binary = "/usr/sbin/mariadbd";
constexpr const char* install_binary = "/usr/bin/mariadb-install-db";
constexpr const char* right_password = "richtig-4711";

// Members are destroyed in reverse order, so the server process goes before the directory that
// holds its data files. An empty `failure` means that the setup either succeeded or is still under
// way.
struct Database {
    TempDir dir;
    int port = 0;
    ChildProcess process;
    std::string failure;  // why the fixture could not be set up
};

// A complete login with the test account, not just a TCP connect: it succeeds only once the user
// and the database from init.sql exist. The handle needs mysql_close even when the connect fails,
// which the unique_ptr takes care of on both paths.
bool can_log_in(int port)
{
    std::unique_ptr<MYSQL, decltype(&mysql_close)> connection(mysql_init(nullptr), mysql_close);
    // In seconds. It bounds a single attempt so that the polling in SetUpTestSuite gets control
    // back.
    unsigned timeout = 2;
    mysql_options(connection.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    return mysql_real_connect(connection.get(), "127.0.0.1", "anna", right_password, "vorblin",
               static_cast<unsigned>(port), nullptr, 0)
        != nullptr;
}

class Mariadb : public ::testing::Test {
protected:
    // Runs once for all tests of the suite and leaves one of three states for SetUp to read: `db`
    // null when MariaDB is not installed, `db` with a `failure` text when a step went wrong, or
    // `db` with a server that accepts logins. It reports nothing itself.
    static void SetUpTestSuite()
    {
        if (!std::filesystem::exists(server_binary) || !std::filesystem::exists(install_binary))
            return;
        db = std::make_unique<Database>();
        auto root = db->dir.path();
        // A temporary directory of its own: the server's temporary tables must not meet those of
        // other MariaDB servers that run on this machine at the same time.
        std::filesystem::create_directory(root / "tmp");
        const std::string tmpdir = "--tmpdir=" + (root / "tmp").string();
        // MariaDB programs accept --no-defaults only as the first argument. It keeps the machine's
        // own option files out of this setup.
        RunResult installed = run(install_binary,
            { "--no-defaults", "--datadir=" + (root / "data").string(), tmpdir, "--user=root",
                "--auth-root-authentication-method=socket", "--skip-test-db" });
        if (installed.status != 0) {
            db->failure = "mariadb-install-db: " + installed.out + installed.err;
            return;
        }
        // A self-signed certificate: TLS is on offer, but no client can verify it.
        RunResult certificate = run("/usr/bin/openssl",
            { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                "-keyout", (root / "key.pem").string(), "-out", (root / "cert.pem").string() });
        if (certificate.status != 0) {
            db->failure = "openssl: " + certificate.err;
            return;
        }
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the server reads it. IF NOT EXISTS matters because a second attempt
        // runs the script again on the same data directory. The password goes in unescaped and so
        // must not contain a quote or a backslash.
        std::ofstream(root / "init.sql")
            << "CREATE DATABASE IF NOT EXISTS vorblin;\n"
               "CREATE USER IF NOT EXISTS 'anna'@'127.0.0.1' IDENTIFIED BY '"
            << right_password << "';\nGRANT ALL ON vorblin.* TO 'anna'@'127.0.0.1';\n";
        // Another process may take the free port before the server binds it: try a few.
        for (int attempt = 0; attempt < 3; ++attempt) {
            db->port = free_port();
            db->process = spawn(server_binary,
                { "--no-defaults", "--datadir=" + (root / "data").string(), tmpdir,
                    "--socket=" + (root / "sock").string(), "--port=" + std::to_string(db->port),
                    "--bind-address=127.0.0.1", "--user=root", "--skip-name-resolve", "--skip-log-bin",
                    "--innodb-buffer-pool-size=16M", "--init-file=" + (root / "init.sql").string(),
                    "--pid-file=" + (root / "pid").string(), "--log-error=" + (root / "err.log").string(),
                    "--ssl-cert=" + (root / "cert.pem").string(),
                    "--ssl-key=" + (root / "key.pem").string() },
                root / "mariadbd.out");
            // An early exit of the server also ends the wait, so a lost port does not cost the
            // full 60 seconds. The second check of running() then tells a successful login from
            // such an exit.
            if (eventually([] { return !db->process.running() || can_log_in(db->port); }, 60s)
                && db->process.running())
                return;
        }
        // The server's messages are in err.log because of --log-error; mariadbd.out only gets what
        // it prints outside that log.
        db->failure = "mariadbd did not come up: " + read_file(root / "err.log");
    }

    static void TearDownTestSuite()
    {
        // Reached with a null `db` too, when MariaDB is not installed.
        if (!db)
            return;
        db->process.signal(SIGTERM);
        db->process.wait(30s);  // the ChildProcess kills what is left
        // Done here rather than left to the destruction of statics at program end, so the
        // directory goes right after the suite.
        db.reset();
    }

    // Not installed means skipped, installed but not working means failed. GTEST_SKIP returns from
    // SetUp, so the line after it never dereferences a null `db`.
    void SetUp() override
    {
        if (!db)
            GTEST_SKIP() << server_binary << " is not installed";
        ASSERT_TRUE(db->failure.empty()) << db->failure;
    }

    // The configuration that the backend reads as JSON from its standard input. Nested braces
    // become JSON objects here because each inner list is a pair that starts with a string.
    Json record(const std::string& password, bool keep = false, bool tls = false) const
    {
        return { { "kind", "mysql" }, { "server_url", nullptr },
            { "mysql",
                { { "host", "127.0.0.1" }, { "port", db->port }, { "database", "vorblin" },
                    { "user", "anna" }, { "password", password }, { "keep_password", keep },
                    { "tls", tls } } } };
    }

    static std::unique_ptr<Database> db;
    // New for each test, unlike `db`, so a configuration saved by one test is not seen by the
    // next.
    TempDir data;
};

std::unique_ptr<Database> Mariadb::db;

std::string error_text(const RunResult& outcome)
{
    // Output that is not a JSON object makes value() throw, which fails the test instead of
    // passing as an empty error.
    return json_of(outcome).value("error", "");
}

TEST_F(Mariadb, CheckSucceedsWithTheRightPasswordAndShowsTheRefusalOfAWrongOne)
{
    RunResult right = backend_action("test", data.path(), record(right_password));
    EXPECT_EQ(right.status, 0) << right.out;
    EXPECT_EQ(json_of(right).value("ok", false), true) << right.out;

    RunResult wrong = backend_action("test", data.path(), record("falsch"));
    EXPECT_NE(wrong.status, 0);
    std::string error = error_text(wrong);
    // rfind with position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(error.rfind("MySQL-Verbindung fehlgeschlagen: ", 0), 0u) << wrong.out;
    EXPECT_NE(error.find("Access denied for user 'anna'"), std::string::npos) << wrong.out;

    // Only the name is looked for, so it does not matter whether the server words this as an
    // unknown database or as a denied one.
    Json unknown_database = record(right_password);
    unknown_database["mysql"]["database"] = "gibt_es_nicht";
    EXPECT_NE(error_text(backend_action("test", data.path(), unknown_database)).find("gibt_es_nicht"),
        std::string::npos);
}

TEST_F(Mariadb, CheckWithKeptPasswordUsesTheStoredOne)
{
    ASSERT_EQ(backend_action("save", data.path(), record(right_password)).status, 0);
    // Nothing typed but keeping requested: the login can only succeed with the password from the
    // save above, as both calls use the same data directory.
    RunResult kept = backend_action("test", data.path(), record("", true));
    EXPECT_EQ(kept.status, 0) << kept.out;

    // A typed password wins over the stored one, and an empty one without keeping sends none.
    EXPECT_NE(backend_action("test", data.path(), record("falsch", true)).status, 0);
    RunResult without = backend_action("test", data.path(), record("", false));
    EXPECT_NE(without.status, 0);
    // The server's own wording for a login without a password. A stored password sent by mistake
    // would have logged in.
    EXPECT_NE(error_text(without).find("using password: NO"), std::string::npos) << without.out;
}

TEST_F(Mariadb, TlsRequiresACertificateThatVerifies)
{
    // The server offers TLS with a self-signed certificate: a client that merely encrypts would
    // get in, one that verifies the certificate must refuse.
    RunResult verified = backend_action("test", data.path(), record(right_password, false, true));
    // The password is the right one, so the login itself would not be refused.
    EXPECT_NE(verified.status, 0) << verified.out;
    EXPECT_EQ(error_text(verified).rfind("MySQL-Verbindung fehlgeschlagen: ", 0), 0u) << verified.out;
}

TEST_F(Mariadb, ServerConnectsBeforeReportingHealthy)
{
    ASSERT_EQ(backend_action("save", data.path(), record(right_password)).status, 0);
    int port = free_port();
    auto log = data.path() / "backend.log";
    ChildProcess server = spawn(backend_path(),
        { "serve", "--data-dir", data.path().string(), "--port", std::to_string(port), "--parent-pid",
            std::to_string(::getpid()) },
        log);
    // Also ends when the server exits, so a failed start shows up in the next assertion together
    // with its log.
    ASSERT_TRUE(eventually([&] {
        auto response = http_get(port, "/healthz");
        return !server.running() || (response && response->status == 200);
    }));
    ASSERT_TRUE(server.running()) << read_file(log);
    auto root = http_get(port, "/");
    ASSERT_TRUE(root);
    EXPECT_NE(root->body.find("MySQL-Datenbank „vorblin“"), std::string::npos) << root->body;
    EXPECT_EQ(read_file(log).find(right_password), std::string::npos);
    // With MySQL configured, no SQLite file may appear beside it.
    EXPECT_FALSE(std::filesystem::exists(data.path() / "vorblin-dev.sqlite3"));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(generous), 0);
}

}  // namespace
}  // namespace devbackend_test
