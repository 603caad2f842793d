// The action runner against real child processes: what the backend receives, and how its
// output and exit status become an answer or a message.
#include <string>

#include <gtest/gtest.h>

#include "backend/action.hpp"
#include "support.hpp"

namespace vorblin::backend::testing {
namespace {

using shell::JsonResult;

// Expected whenever the output is not one acceptable JSON value, whatever the exit status: the
// case that prints only to standard error exits with 1 and still gets this text, not check_failed.
const std::string invalid_answer = "Backend hat keine gültige Antwort geliefert";
// Expected when a failing child prints valid JSON without a string under "error": {"error":5} and
// ["error"] both lead here, while {"error":""} gives an empty message instead.
const std::string check_failed = "Backend-Prüfung fehlgeschlagen";
const std::string not_transferred = "Einstellungen konnten nicht übertragen werden";
const std::string not_started = "Python-Backend konnte nicht gestartet werden. Siehe Desktop-README.";

// Puts the text on the error side of JsonResult. A bare Json("ok") in the table is a successful
// answer, so an expected failure has to be wrapped like this.
JsonResult message(std::string text)
{
    return std::unexpected(std::move(text));
}

// The rows fill these members by position, so a new or moved member changes the meaning of every
// row.
struct ActionCase {
    const char* name;
    // Unset and JSON null differ: without a payload the backend reads zero bytes, with
    // Json(nullptr) it reads the four bytes "null".
    std::optional<Json> payload;
    // Output with a NUL byte needs the constructor that takes a length: std::string("1\0", 2)
    // keeps both bytes, while a plain literal would end at the NUL and turn the case into a valid
    // answer of 1.
    std::string output;  // what the backend prints, byte for byte
    // How the stand-in ends after printing (lines "stderr TEXT", "exit N", "kill"); the default
    // is a plain exit status 0.
    std::string ending;
    JsonResult expected;
    // What the backend must have read from its input; unset when it is not checked.
    std::optional<std::string> received;
};

// Text of empty arrays nested to the given depth: deep(3) is "[[[]]]".
std::string deep(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// The parsed counterpart of deep() for a depth of at least 1. The innermost array is already level
// one, so the loop starts at 1: depth 3 wraps twice and gives [[[]]].
Json deep_value(std::size_t depth)
{
    Json value = Json::array();
    for (std::size_t i = 1; i < depth; ++i)
        value = Json::array({ std::move(value) });
    return value;
}

TEST(RunAction, TurnsOutputAndStatusIntoAnswerOrMessage)
{
    // Keys stand out of order at both object levels. In the expected text "Z" precedes "alpha"
    // because upper-case letters have lower byte values, and the array keeps its order.
    const Json nested
        = Json::parse(R"({"zeta":{"b":[{"y":1,"x":2}],"a":null},"alpha":"Grüße €","Z":"q\"\\\n\u0001"})");
    // The depth bound is tested from both sides: max_answer_depth levels are accepted, one more is
    // refused. The size case exceeds its bound by two bytes, the quotes around max_answer_bytes
    // letters.
    const ActionCase cases[] = {
        { "no payload reads an input that is already at its end", std::nullopt, R"({"kind":"sqlite"})", "",
            Json { { "kind", "sqlite" } }, "" },
        { "null payload is written as null", Json(nullptr), "{}", "", Json::object(), "null" },
        { "members sorted at every depth, non-ASCII unescaped", nested, "true", "", Json(true),
            "{\"Z\":\"q\\\"\\\\\\n\\u0001\",\"alpha\":\"Grüße "
            "€\",\"zeta\":{\"a\":null,\"b\":[{\"x\":2,\"y\":1}]}}" },
        { "array answer", Json::object(), "[1,\"a\"]", "", Json::array({ 1, "a" }), "{}" },
        { "string answer", std::nullopt, "\"ok\"", "", Json("ok"), "" },
        { "number answer with white space around it", std::nullopt, " \n\t42\r\n ", "", Json(42), "" },
        { "error member on success is just a value", std::nullopt, R"({"error":"x"})", "",
            Json { { "error", "x" } }, "" },
        { "failure with a string error", std::nullopt, R"({"error":"Datenbank nicht erreichbar"})", "exit 1",
            message("Datenbank nicht erreichbar"), "" },
        { "failure with an empty error", std::nullopt, R"({"error":""})", "exit 1", message(""), "" },
        { "failure with a number error", std::nullopt, R"({"error":5})", "exit 1", message(check_failed),
            "" },
        { "failure with an array", std::nullopt, R"(["error"])", "exit 3", message(check_failed), "" },
        { "ended by a signal, error still shown", std::nullopt, R"({"error":"abgestürzt"})", "kill",
            message("abgestürzt"), "" },
        { "success without output", std::nullopt, "", "", message(invalid_answer), "" },
        { "text after the value", std::nullopt, R"({"a":1} x)", "", message(invalid_answer), "" },
        { "two values", std::nullopt, R"({"a":1}{"b":2})", "", message(invalid_answer), "" },
        { "only standard error, failing", std::nullopt, "", "stderr kaputt\nexit 1", message(invalid_answer),
            "" },
        { "byte-order mark before the value", std::nullopt, "\xEF\xBB\xBF{}", "", message(invalid_answer),
            "" },
        { "invalid UTF-8 in a string", std::nullopt, "\"\xff\xfe\"", "", message(invalid_answer), "" },
        { "NUL byte in a string", std::nullopt, std::string("\"a\0b\"", 5), "", message(invalid_answer), "" },
        { "NUL byte after the value", std::nullopt, std::string("1\0", 2), "", message(invalid_answer), "" },
        { "text hidden behind a NUL byte", std::nullopt, std::string("{}\0 x", 5), "",
            message(invalid_answer), "" },
        { "nesting at the bound", std::nullopt, deep(max_answer_depth), "", deep_value(max_answer_depth),
            "" },
        { "nesting beyond the bound", std::nullopt, deep(max_answer_depth + 1), "", message(invalid_answer),
            "" },
        { "very deep nesting", std::nullopt, deep(200000), "", message(invalid_answer), "" },
        { "brackets inside strings do not count", std::nullopt, "\"" + std::string(5000, '[') + "\\\"\"", "",
            Json(std::string(5000, '[') + "\""), "" },
        { "output beyond the size bound", std::nullopt, "\"" + std::string(max_answer_bytes, 'a') + "\"", "",
            message(invalid_answer), std::nullopt },
        { "payload string that is not UTF-8", Json("\xc3"), "{}", "", message(not_transferred),
            std::nullopt },
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.install_stand_in("scripted");
        // Both script files must be in place before run_action starts the child that goes by them.
        write_file(box.data / "answer", c.output);
        write_file(box.data / "ending", c.ending);
        JsonResult result = run_action(box.app, "test", c.payload);
        EXPECT_EQ(describe(result), describe(c.expected));
        // Tests whether the optional is set, not whether its text is empty: "" still checks that
        // the backend read nothing.
        if (c.received) {
            EXPECT_EQ(read_file(box.data / "received"), *c.received);
            EXPECT_EQ(read_file(box.data / "args"), "test\n--data-dir\n" + box.data.string() + "\n");
        }
    }
}

TEST(RunAction, MessagesWhenTheProgramCannotBeFoundOrStarted)
{
    struct Case {
        const char* name;
        std::function<void(Sandbox&)> arrange;
        std::string expected;
    };
    const Case cases[] = {
        { "own path unavailable",
            [](Sandbox& box) { box.app.executable = std::unexpected(std::string("x")); },
            "App-Pfad nicht verfügbar" },
        { "own path without a directory", [](Sandbox& box) { box.app.executable = fs::path("vorblin"); },
            "App-Pfad fehlt" },
        { "program missing", [](Sandbox&) {}, not_started },
        { "program not executable",
            [](Sandbox& box) { write_file(box.bin / "vorblin-backend", "#!/bin/sh\necho '{}'\n"); },
            not_started },
        { "program is a directory", [](Sandbox& box) { fs::create_directory(box.bin / "vorblin-backend"); },
            not_started },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        c.arrange(box);
        EXPECT_EQ(describe(run_action(box.app, "read", std::nullopt)), describe(message(c.expected)));
        // command() itself only finds the path; whether the file runs shows when it is started.
        auto cmd = command(box.app);
        // The expected text selects the check: with not_started the path must have been found,
        // otherwise command() itself must fail with the same message as run_action. The empty path
        // or string used for the unexpected outcome makes the comparison fail instead of reading a
        // result that is not there.
        if (c.expected == not_started)
            EXPECT_EQ(cmd ? cmd->program : fs::path(), box.bin / "vorblin-backend");
        else
            EXPECT_EQ(cmd ? std::string() : cmd.error(), c.expected);
    }
}

TEST(RunAction, ALargeRecordThroughABackendThatAnswersWhileItReads)
{
    // The stand-in writes back what it reads as it reads it: a runner that wrote all before
    // reading would wait forever once both pipes are full.
    Sandbox box;
    box.install_stand_in("echo");
    // 4 << 20 is 4194304 bytes, far more than a pipe holds by default on Linux (64 KiB). The
    // record comes back as the answer, so it must also stay within max_answer_bytes.
    const Json record = { { "notes", std::string(std::size_t(4) << 20, 'n') }, { "kind", "sqlite" } };
    JsonResult answer = run_action(box.app, "test", record);
    // Has to be an ASSERT, since the next line dereferences the answer, which is undefined when it
    // holds an error.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, record);
}

}  // namespace
}  // namespace vorblin::backend::testing
