// When a page's download or print may open a dialog, and which name the save dialog proposes.
#include "shell/downloads.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorblin::shell {
namespace {

using std::chrono::milliseconds;
using V = DialogVerdict;

TEST(DownloadGate, AsksOnlyRightAfterTheUsersGestureAndOneAtATime)
{
    const auto window = download_gesture_window;
    struct Case {
        const char* what;
        DownloadRequest request;
        DialogVerdict expected;
    };
    const Case cases[] = {
        { "a click on the page's link",
            { ViewRole::Other, "http://127.0.0.1:8080/x.csv", milliseconds(40), false }, V::Ask },
        { "the server took its time", { ViewRole::Other, "https://vorblin.example/r", window, false },
            V::Ask },
        { "no gesture at all", { ViewRole::Other, "https://vorblin.example/r", std::nullopt, false },
            V::NoGesture },
        { "a gesture long ago",
            { ViewRole::Other, "https://vorblin.example/r", window + milliseconds(1), false }, V::NoGesture },
        { "a clock that went back", { ViewRole::Other, "https://vorblin.example/r", milliseconds(-5), false },
            V::NoGesture },
        { "a dialog already open", { ViewRole::Other, "https://vorblin.example/r", milliseconds(0), true },
            V::DialogOpen },
        { "the workspace frame's blob export",
            { ViewRole::Launcher, "blob:http://127.0.0.1:8080/6c1d", milliseconds(10), false }, V::Ask },
        { "the workspace frame's data export",
            { ViewRole::Launcher, "data:text/csv,a;b", milliseconds(10), false }, V::Ask },
        { "the workspace frame without a gesture",
            { ViewRole::Launcher, "blob:http://127.0.0.1:8080/6c1d", std::nullopt, false }, V::NoGesture },
        // The launcher page's own content is never saved, whatever the user did.
        { "the launcher page itself",
            { ViewRole::Launcher, "vorblin://localhost/index.html", milliseconds(1), false }, V::OwnPage },
        { "a blob of the launcher page",
            { ViewRole::Launcher, "blob:vorblin://localhost/6c1d", milliseconds(1), true }, V::OwnPage },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_decision(c.request), c.expected) << c.what;
        const bool says_something = c.expected != V::Ask && c.expected != V::OwnPage;
        EXPECT_EQ(download_refusal_text(c.expected).empty(), !says_something) << c.what;
    }
}

TEST(PrintGate, ThePagesFirstPrintAndEveryOneTheUserAsksFor)
{
    const auto window = print_gesture_window;
    struct Case {
        const char* what;
        PrintRequest request;
        DialogVerdict expected;
    };
    const Case cases[] = {
        { "the page's first print, unasked", { false, std::nullopt, false, false }, V::Ask },
        { "the page again, unasked", { false, std::nullopt, false, true }, V::Repeated },
        { "the page again, after a click long ago", { false, window + milliseconds(1), false, true },
            V::Repeated },
        { "the page again, right after a click", { false, milliseconds(30), false, true }, V::Ask },
        { "the page while its dialog is open", { false, milliseconds(30), true, true }, V::DialogOpen },
        { "the page's first, while a dialog is open", { false, std::nullopt, true, false }, V::DialogOpen },
        // The user's own shortcut always prints.
        { "the user's shortcut after many prints", { true, std::nullopt, false, true }, V::Ask },
        { "the user's shortcut, first", { true, std::nullopt, false, false }, V::Ask },
        { "the user's shortcut with the dialog open", { true, std::nullopt, true, true }, V::DialogOpen },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(print_decision(c.request), c.expected) << c.what;
        EXPECT_EQ(print_refusal_text(c.expected).empty(), c.expected == V::Ask) << c.what;
    }
}

TEST(SaveName, ThePlainNameOfTheServersSuggestion)
{
    EXPECT_EQ(download_failed_text("kontoauszug (1).csv"),
        "Download fehlgeschlagen: „kontoauszug (1).csv“ konnte nicht vollständig gespeichert werden.");

    const std::pair<std::string, std::string> cases[] = {
        { "kontoauszug.csv", "kontoauszug.csv" },
        { "Übersicht 2024 – März.pdf", "Übersicht 2024 – März.pdf" },
        { "../../.bashrc", "bashrc" },
        { "C:\\Users\\x\\evil.exe", "evil.exe" },
        { "/etc/passwd", "passwd" },
        { "..", "Download" },
        { ".", "Download" },
        { "", "Download" },
        { "a/", "Download" },
        { "zeile\nzwei.txt", "zeile_zwei.txt" },
        { "tab\tund\x7f.txt", "tab_und_.txt" },
        { "kaputt\xff\xc3.txt", "kaputt__.txt" },
        { "\x01\x02", "Download" },
    };
    for (const auto& [suggested, expected] : cases)
        EXPECT_EQ(safe_file_name(suggested), expected) << suggested;

    // Long names are cut on a character's boundary and leave room for a number.
    std::string long_name;
    for (int i = 0; i < 200; ++i)
        long_name += "ä";
    const std::string cut = safe_file_name(long_name + ".csv");
    EXPECT_LE(cut.size(), 240u);
    EXPECT_EQ(cut.size() % 2, 0u);
    EXPECT_EQ(cut, long_name.substr(0, 240));
}

TEST(SaveName, NeverOneThatIsTaken)
{
    struct Case {
        std::string name;
        std::set<std::string> taken;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { "kontoauszug.csv", {}, "kontoauszug.csv" },
        { "kontoauszug.csv", { "kontoauszug.csv" }, "kontoauszug (1).csv" },
        { "kontoauszug.csv", { "kontoauszug.csv", "kontoauszug (1).csv", "kontoauszug (2).csv" },
            "kontoauszug (3).csv" },
        // A gap is taken first.
        { "kontoauszug.csv", { "kontoauszug.csv", "kontoauszug (2).csv" }, "kontoauszug (1).csv" },
        { "archiv.tar.gz", { "archiv.tar.gz" }, "archiv.tar (1).gz" },
        { "Bericht", { "Bericht" }, "Bericht (1)" },
        { ".csv", { ".csv" }, ".csv (1)" },
    };
    for (const auto& c : cases) {
        auto taken = [&](const std::string& name) { return c.taken.count(name) > 0; };
        EXPECT_EQ(free_file_name(c.name, taken), c.expected) << c.name;
    }
    int asked = 0;
    EXPECT_EQ(free_file_name("voll.csv", [&](const std::string&) { return ++asked > 0; }), std::nullopt);
    EXPECT_EQ(asked, 1000);
}

}  // namespace
}  // namespace vorblin::shell
