// The action form: read, test and save with JSON on stdin and exactly one JSON text on stdout.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.hpp"

namespace devbackend_test {
namespace {

// Searched for in outputs and files below, so it has to be a text that could not turn up there by
// chance.
constexpr const char* secret = "Geheim-4711-Passwort";

// A complete, valid MySQL record. An empty password with keep set asks for the stored one to stay,
// without keep it asks for its removal; a non-empty password replaces it.
Json mysql_record(const std::string& password, bool keep, int port = 3306)
{
    return {
        { "kind", "mysql" },
        { "server_url", nullptr },
        { "mysql",
            { { "host", "db.example.de" }, { "port", port }, { "database", "vorblin" }, { "user", "anna" },
                { "password", password }, { "keep_password", keep }, { "tls", false } } },
    };
}

// A record for the kinds without a database: the mysql object is there but blank, with port 0. The
// kind is not checked, so a test can also pass a wrong one such as "Server".
Json local_record(const std::string& kind, Json server_url = nullptr)
{
    return {
        { "kind", kind },
        { "server_url", std::move(server_url) },
        { "mysql",
            { { "host", "" }, { "port", 0 }, { "database", "" }, { "user", "" }, { "password", "" },
                { "keep_password", false }, { "tls", true } } },
    };
}

// The answer of a successful action; fails the test with the backend's own error otherwise.
Json ok(const RunResult& outcome)
{
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value;
    // after a failure the caller still gets whatever was parsed.
    Json value = json_of(outcome);
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_TRUE(value.is_object()) << outcome.out;
    return value;
}

// The error text of a failed action, checking the contract on the way: a non-zero status and
// one JSON object with a non-empty string `error`.
std::string error_of(const RunResult& outcome)
{
    EXPECT_NE(outcome.status, 0) << outcome.out;
    Json value = json_of(outcome);
    // Tested before the text is read, because get<std::string>() throws on any other type. The
    // empty string returned instead contains none of the texts the callers search for.
    if (!value.is_object() || !value.contains("error") || !value["error"].is_string()) {
        ADD_FAILURE() << "no error object: " << outcome.out;
        return {};
    }
    EXPECT_FALSE(value["error"].get<std::string>().empty());
    return value["error"].get<std::string>();
}

std::filesystem::path settings_file(const TempDir& dir)
{
    return dir.path() / "settings.json";
}

// Read from the disk, because the read action reports only password_saved and not the password
// itself. Throws if the file has no mysql object.
Json stored_mysql(const TempDir& dir)
{
    return Json::parse(read_file(settings_file(dir))).at("mysql");
}

TEST(Actions, ReadAnswersDefaultsBeforeTheFirstSave)
{
    TempDir dir;
    // Compared as a whole, so an additional member, such as a password, would fail the test as
    // well.
    Json expected = {
        { "kind", "sqlite" },
        { "server_url", nullptr },
        { "mysql",
            { { "host", "" }, { "port", 3306 }, { "database", "" }, { "user", "" },
                { "password_saved", false }, { "tls", true } } },
        { "data_dir", dir.path().string() },
        { "configured", false },
    };
    EXPECT_EQ(ok(backend_action("read", dir.path())), expected);
    // A data directory that does not exist yet is simply one without settings.
    auto missing = dir.path() / "noch" / "nicht" / "da";
    expected["data_dir"] = missing.string();
    EXPECT_EQ(ok(backend_action("read", missing)), expected);
}

TEST(Actions, SaveThenReadRoundTripsEveryKind)
{
    struct Case {
        std::string name;
        Json record;
        Json expected_url;
    };
    // The MySQL case uses port 3307 and no TLS, both different from the defaults 3306 and true, so
    // defaults in the answer would be noticed.
    const std::vector<Case> cases = {
        { "server", local_record("server", "https://vorblin.example.de/app"),
            "https://vorblin.example.de/app" },
        { "sqlite", local_record("sqlite"), nullptr },
        { "mysql", mysql_record("", false, 3307), nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Json saved = ok(backend_action("save", dir.path(), c.record));
        EXPECT_EQ(saved.value("configured", false), true);
        Json read = ok(backend_action("read", dir.path()));
        EXPECT_EQ(read["kind"], c.name);
        EXPECT_EQ(read["server_url"], c.expected_url);
        EXPECT_EQ(read["configured"], true);
        EXPECT_EQ(read["data_dir"], dir.path().string());
        if (c.name == "mysql") {
            Json expected_mysql = { { "host", "db.example.de" }, { "port", 3307 }, { "database", "vorblin" },
                { "user", "anna" }, { "password_saved", false }, { "tls", false } };
            EXPECT_EQ(read["mysql"], expected_mysql);
        } else {
            // The hidden MySQL fields of the other kinds are kept, but their empty port (0) is no
            // port: the stored default stays, so the form never comes back with an invalid one.
            EXPECT_EQ(read["mysql"]["port"], 3306);
            EXPECT_EQ(read["mysql"]["tls"], true);
        }
    }
}

TEST(Actions, PasswordIsKeptRemovedOrReplacedAndNeverShown)
{
    TempDir dir;
    std::vector<RunResult> outputs;
    // Saves, reads back and compares both views: the flag the page sees and the password in the
    // file. Each output is kept so that all of them can be searched for the password at the end.
    auto step = [&](const Json& record, bool saved_after, const Json& stored_password) {
        outputs.push_back(backend_action("save", dir.path(), record));
        ok(outputs.back());
        outputs.push_back(backend_action("read", dir.path()));
        EXPECT_EQ(ok(outputs.back())["mysql"]["password_saved"], saved_after);
        // A password that is absent counts as null here, so removal may either drop the member or
        // set it to null.
        EXPECT_EQ(stored_mysql(dir).value("password", Json(nullptr)), stored_password);
    };
    {
        SCOPED_TRACE("new password");
        step(mysql_record(secret, false), true, secret);
    }
    {
        SCOPED_TRACE("kept: empty field, removal not ticked");
        step(mysql_record("", true), true, secret);
    }
    {
        SCOPED_TRACE("kept while another kind is saved");
        Json record = local_record("sqlite");
        record["mysql"]["keep_password"] = true;
        step(record, true, secret);
    }
    {
        SCOPED_TRACE("replaced");
        // The new password contains the old one, so the single search for secret at the end finds
        // either.
        step(mysql_record("neu-" + std::string(secret), false), true, "neu-" + std::string(secret));
    }
    {
        SCOPED_TRACE("removed: removal ticked");
        step(mysql_record("", false), false, nullptr);
    }
    {
        SCOPED_TRACE("again, then a failing check with it");
        step(mysql_record(secret, false), true, secret);
        // Nothing listens on this port, so the check fails: its message must not carry the password.
        Json record = mysql_record("", true, free_port());
        // A loopback address needs no name lookup, so the check fails at the connection and not at
        // resolving the example host. The record's empty password with keep set makes it use the
        // stored one.
        record["mysql"]["host"] = "127.0.0.1";
        outputs.push_back(backend_action("test", dir.path(), record));
        EXPECT_NE(error_of(outputs.back()).find("MySQL-Verbindung fehlgeschlagen"), std::string::npos);
    }

    struct stat info { };
    ASSERT_EQ(::stat(settings_file(dir).c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits: 0100600 for a
    // regular file becomes 0600, readable and writable by the owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    for (const auto& output : outputs) {
        EXPECT_EQ(output.out.find(secret), std::string::npos) << output.out;
        EXPECT_EQ(output.err.find(secret), std::string::npos) << output.err;
    }
    // Only the settings file holds it; no temporary copy is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path() != settings_file(dir)) {
            EXPECT_EQ(read_file(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }
}

TEST(Actions, InvalidRecordsAreRefusedWithAGermanMessageAndNothingIsStored)
{
    struct Case {
        std::string name;
        std::string input;     // raw stdin text
        std::string expected;  // part of the error text
    };
    auto with = [](Json record, const std::string& member, Json value) {
        record["mysql"][member] = std::move(value);
        return record.dump();
    };
    auto server = [](Json url) { return local_record("server", std::move(url)).dump(); };
    // Valid in itself, so each case derived from it has exactly one fault and the expected text
    // can only be about that member.
    const Json mysql = mysql_record("x", false);
    // The http cases test that the real host is judged: in the user-name case the host is what
    // follows the @ and localhost is only the user, while the lookalike merely begins like a
    // loopback name. The ports surround the valid range with 0 and 65536; 18446744073709551615 is
    // the largest unsigned 64-bit value and would turn into -1 if read as signed.
    const std::vector<Case> cases = {
        { "no input", "", "keine Einstellungen" },
        { "not JSON", "{kind: sqlite", "kein gültiges JSON" },
        { "array", "[1,2]", "JSON-Objekt" },
        { "null", "null", "JSON-Objekt" },
        { "kind missing", R"({"mysql":{}})", "Speicherart" },
        { "kind not a string", R"({"kind":7})", "Speicherart" },
        { "kind in capitals", local_record("Server", "https://a.example").dump(),
            "Unbekannte Speicherart „Server“" },
        { "server without address", server(nullptr), "Adresse des Vorblin-Servers" },
        { "server with empty address", server(""), "Adresse des Vorblin-Servers" },
        { "address not a string", server(42), "muss ein Text sein" },
        { "relative address", server("vorblin.example.de"), "Ungültige Server-Adresse" },
        { "other scheme", server("ftp://vorblin.example.de"), "https://" },
        { "remote over http", server("http://vorblin.example.de"), "verschlüsselte Verbindung" },
        { "loopback lookalike name", server("http://localhost.example.de"), "verschlüsselte Verbindung" },
        { "loopback as user name", server("http://localhost@example.de/"), "verschlüsselte Verbindung" },
        { "private but not loopback", server("http://10.0.0.1:8080"), "verschlüsselte Verbindung" },
        { "mysql object missing", R"({"kind":"mysql","server_url":null})", "MySQL-Datenbank fehlen" },
        { "mysql not an object", R"({"kind":"sqlite","mysql":[]})", "JSON-Objekt" },
        { "host empty", with(mysql, "host", ""), "MySQL-Server angeben" },
        { "host missing",
            [&] {
                Json r = mysql;
                r["mysql"].erase("host");
                return r.dump();
            }(),
            "MySQL-Server" },
        { "host not a string", with(mysql, "host", 1), "„Server“ muss ein Text sein" },
        { "port zero", with(mysql, "port", 0), "1 bis 65535" },
        { "port too large", with(mysql, "port", 65536), "1 bis 65535" },
        { "port negative", with(mysql, "port", -3306), "1 bis 65535" },
        { "port fractional", with(mysql, "port", 3306.5), "1 bis 65535" },
        { "port as text", with(mysql, "port", "3306"), "muss eine Zahl sein" },
        { "port huge", with(mysql, "port", 18446744073709551615ull), "1 bis 65535" },
        { "database empty", with(mysql, "database", ""), "Datenbank angeben" },
        { "user empty", with(mysql, "user", ""), "Benutzer angeben" },
        { "password not a string", with(mysql, "password", 1234), "„Passwort“ muss ein Text sein" },
        { "keep_password not a boolean", with(mysql, "keep_password", "ja"), "wahr oder falsch" },
        { "tls not a boolean", with(mysql, "tls", 1), "wahr oder falsch" },
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both actions have to refuse with the same text, so a record that fails the check cannot
        // be saved either.
        for (const char* action : { "save", "test" }) {
            SCOPED_TRACE(action);
            std::string error = error_of(backend({ action, "--data-dir", dir.path().string() }, c.input));
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        }
        EXPECT_FALSE(std::filesystem::exists(settings_file(dir)));
    }
}

TEST(Actions, AStandardInputThatIsClosedOrUnreadableIsAnsweredInGerman)
{
    TempDir dir;
    struct Case {
        const char* redirection;
        std::string expected;
    };
    // <&- closes standard input; </ opens the root directory, which succeeds, but reading a
    // directory then fails. The two have to give different messages.
    for (const Case& c :
        { Case { "<&-", "keine Einstellungen" }, Case { "</", "nicht von der Standardeingabe gelesen" } }) {
        SCOPED_TRACE(c.redirection);
        // With sh -c the arguments after the script become $0 and $1, here the backend and the
        // data directory, so neither path needs quoting into the script. exec replaces the shell,
        // so the status is the backend's own.
        const std::string script = std::string("exec \"$0\" test --data-dir \"$1\" ") + c.redirection;
        std::string error = error_of(run("/bin/sh", { "-c", script, backend_path(), dir.path().string() }));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(Actions, AddressesThatAreAccepted)
{
    struct Case {
        std::string typed;
        std::string stored;
    };
    const std::vector<Case> cases = {
        { "https://vorblin.example.de", "https://vorblin.example.de" },
        { "HTTPS://Vorblin.Example.de:8443/pfad?x=1", "HTTPS://Vorblin.Example.de:8443/pfad?x=1" },
        { "http://127.0.0.1:8080", "http://127.0.0.1:8080" },
        { "http://127.10.20.30/", "http://127.10.20.30/" },
        { "http://[::1]:3000/", "http://[::1]:3000/" },
        { "http://localhost", "http://localhost" },
        { "http://LOCALHOST:80/", "http://LOCALHOST:80/" },
        // Surrounding blanks are typing noise, not part of the address.
        { "  https://vorblin.example.de\t", "https://vorblin.example.de" },
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        ok(backend_action("save", dir.path(), local_record("server", c.typed)));
        EXPECT_EQ(ok(backend_action("read", dir.path()))["server_url"], c.stored);
    }
}

TEST(Actions, SparseRecordsOfOtherKindsKeepTheStoredDatabaseSettings)
{
    TempDir dir;
    ok(backend_action("save", dir.path(), mysql_record(secret, false)));
    // Only the kind is sent. The missing mysql object must leave the stored one alone, including
    // its password, although no keep_password is given.
    ok(backend_action("save", dir.path(), Json { { "kind", "sqlite" } }));
    Json read = ok(backend_action("read", dir.path()));
    EXPECT_EQ(read["kind"], "sqlite");
    EXPECT_EQ(read["mysql"]["host"], "db.example.de");
    EXPECT_EQ(read["mysql"]["password_saved"], true);
}

TEST(Actions, ArgumentErrorsAreGermanJsonAnswers)
{
    TempDir dir;
    const std::string d = dir.path().string();
    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    // The first argument is taken as the action whatever it is, hence the complaint about
    // "--data-dir" in the third case. Options belong to an action: --port is unknown to save and
    // required by serve. 65536 is one past the largest port, and 80a would pass a parser that
    // stops at the first non-digit.
    const std::vector<Case> cases = {
        { {}, "Keine Aktion" },
        { { "frobnicate", "--data-dir", d }, "Unbekannte Aktion „frobnicate“" },
        { { "--data-dir", d, "read" }, "Unbekannte Aktion „--data-dir“" },
        { { "read" }, "„--data-dir“ fehlt" },
        { { "read", "--data-dir" }, "fehlt sein Wert" },
        { { "read", "--data-dir", "" }, "darf nicht leer sein" },
        { { "read", "--data-dir", d, "--verbose", "1" }, "Unbekanntes Argument „--verbose“" },
        { { "read", "--data-dir", d, "--data-dir", d }, "mehrfach" },
        { { "save", "--port", "8080", "--data-dir", d }, "Unbekanntes Argument „--port“" },
        { { "serve", "--data-dir", d, "--port", "8080" }, "„--parent-pid“ fehlt" },
        { { "serve", "--data-dir", d, "--parent-pid", "1" }, "„--port“ fehlt" },
        { { "serve", "--data-dir", d, "--port", "0", "--parent-pid", "1" }, "Ungültiger Port" },
        { { "serve", "--data-dir", d, "--port", "65536", "--parent-pid", "1" }, "Ungültiger Port" },
        { { "serve", "--data-dir", d, "--port", "80a", "--parent-pid", "1" }, "Ungültiger Port" },
        { { "serve", "--data-dir", d, "--port", "8080", "--parent-pid", "-4" }, "Ungültige Prozessnummer" },
    };
    for (const auto& c : cases) {
        // Brackets keep an empty argument visible in the trace: [read][--data-dir][].
        std::string joined;
        for (const auto& arg : c.args)
            joined += "[" + arg + "]";
        SCOPED_TRACE(joined);
        std::string error = error_of(backend(c.args));
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(Actions, ACrashWhileSavingLeavesThePreviousSettingsIntact)
{
    TempDir dir;
    ok(backend_action("save", dir.path(), mysql_record(secret, false)));
    const std::string before = read_file(settings_file(dir));
    // The normal file has to fit under the limit of 1024 bytes used below, so that only the
    // oversized host can be what stops the save.
    ASSERT_LT(before.size(), 1024u);

    // The new settings are larger than the file size limit, so the kernel stops the save
    // in the middle of writing them, as a crash or a full disk would.
    Json record = mysql_record("", true);
    record["mysql"]["host"] = std::string(4096, 'h');
    RunResult crashed = run(
        backend_path(), { "save", "--data-dir", dir.path().string() }, { record.dump(), rlim_t { 1024 } });
    // Without a failed save the checks below would prove nothing. The process may have been ended
    // by a signal for exceeding the limit, so its output is not expected to hold an error object.
    ASSERT_NE(crashed.status, 0) << crashed.out;

    EXPECT_EQ(read_file(settings_file(dir)), before);
    Json read = ok(backend_action("read", dir.path()));
    EXPECT_EQ(read["mysql"]["host"], "db.example.de");
    EXPECT_EQ(read["mysql"]["password_saved"], true);
    // Whatever the interrupted save left behind does not get in the way of the next one.
    ok(backend_action("save", dir.path(), record));
    EXPECT_EQ(ok(backend_action("read", dir.path()))["mysql"]["host"], std::string(4096, 'h'));
}

TEST(Actions, DamagedSettingsAreReportedAndCanBeReplaced)
{
    TempDir dir;
    // Four kinds of damage: text cut off in the middle, a top level that is not an object, an
    // unknown kind and a port of the wrong type. All but the first are valid JSON, so parsing
    // alone does not reveal them.
    for (const std::string damage : { "{\"kind\": \"mysql\", \"mys", "[]", R"({"kind":"floppy","mysql":{}})",
             R"({"kind":"mysql","mysql":{"port":"x"}})" }) {
        SCOPED_TRACE(damage);
        // The temporary stream is destroyed at the end of the statement, which writes and closes
        // the file before the backend reads it. Truncating removes the good file the previous
        // round left.
        std::ofstream(settings_file(dir), std::ios::trunc) << damage;
        EXPECT_NE(error_of(backend_action("read", dir.path())).find("beschädigt"), std::string::npos);
        // Keeping the stored password cannot work when it cannot be read...
        EXPECT_NE(error_of(backend_action("save", dir.path(), mysql_record("", true))).find("beschädigt"),
            std::string::npos);
        // ...but a complete new record replaces the damaged file.
        ok(backend_action("save", dir.path(), mysql_record(secret, false)));
        EXPECT_EQ(ok(backend_action("read", dir.path()))["mysql"]["password_saved"], true);
    }
}

TEST(Actions, LocalCheckNeedsAWritableDataDirectory)
{
    TempDir dir;
    Json answer = ok(backend_action("test", dir.path(), local_record("sqlite")));
    EXPECT_EQ(answer["ok"], true);
    // The check leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // Root may write anywhere, so a plain file in the way is the fault that reliably remains.
    auto blocked = dir.path() / "datei";
    std::ofstream(blocked) << "x";
    // The data directory is an ordinary file here, and the message has to name its path.
    std::string error = error_of(backend_action("test", blocked, local_record("sqlite")));
    EXPECT_NE(error.find(blocked.string()), std::string::npos) << error;
    // A directory below a plain file cannot be created, not even by root, so the save fails while
    // preparing its data directory.
    error = error_of(backend_action("save", blocked / "unter", local_record("sqlite")));
    EXPECT_NE(error.find("Datenverzeichnis"), std::string::npos) << error;
}

}  // namespace
}  // namespace devbackend_test
