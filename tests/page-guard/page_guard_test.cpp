// Where a frame may navigate and which downloads reach the user, as tables of cases.
#include "shell/page_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorblin::shell {
namespace {

TEST(Navigation, TheLauncherMainFrameShowsOnlyTheLauncherPages)
{
    struct Case {
        const char* target;
        bool main;     // as the launcher's main frame, where the engine names it
        bool sub;      // as a frame inside the launcher page
        bool unknown;  // at the navigation decision, which names no frame
        bool other;    // in the server window, any frame
    };
    const Case cases[] = {
        { "vorblin://localhost/index.html", true, true, true, true },
        { "vorblin://localhost/", true, true, true, true },
        // Near misses of the launcher's pages.
        { "vorblin://localhost", false, true, false, true },
        { "vorblin://localhost.evil/index.html", false, true, false, true },
        { "vorblin://other/index.html", false, true, false, true },
        // As the engine reads it.
        { "VORBLIN://localhost/index.html", true, true, true, true },
        { " vorblin://localhost/index.html\n", true, true, true, true },
        // The local server and the web: a decision with the frame follows (the response), or
        // the load fails and no error page is shown.
        { "http://127.0.0.1:8080/", false, true, true, true },
        { "https://vorblin.example/", false, true, true, true },
        { "http://vorblin-gibt-es-nicht.invalid/", false, true, true, true },
        { "data:text/html,<h1>fremd</h1>", false, true, true, true },
        { "blob:http://127.0.0.1:8080/6c1d", false, true, true, true },
        // Commit or fail without any later decision: refused wherever the frame is unknown.
        { "about:blank", false, true, false, true },
        { "about:srcdoc", false, true, false, true },
        { "ABOUT:blank", false, true, false, true },
        { "mailto:steuer@example.de", false, true, false, true },
        { "tel:+49301234567", false, true, false, true },
        { "javascript:alert(1)", false, true, false, true },
        { "ipc://localhost/desktop_read", false, true, false, true },
        // Not an absolute URL: nowhere.
        { "", false, false, false, false },
        { "index.html", false, false, false, false },
        { "http://[::1/", false, false, false, false },
        // Local files, nowhere, however they are written.
        { "file:///etc/passwd", false, false, false, false },
        { "FILE:///etc/passwd", false, false, false, false },
        { " file:///etc/passwd", false, false, false, false },
        { "\x01\x1f file:///etc/passwd", false, false, false, false },
        { "fi\tl\ne:///etc/passwd", false, false, false, false },
        { "file:/etc/passwd", false, false, false, false },
        { "file:etc/passwd", false, false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(navigation_allowed(ViewRole::Launcher, FrameKind::Main, c.target), c.main);
        EXPECT_EQ(navigation_allowed(ViewRole::Launcher, FrameKind::Sub, c.target), c.sub);
        EXPECT_EQ(navigation_allowed(ViewRole::Launcher, FrameKind::Unknown, c.target), c.unknown);
        for (auto frame : { FrameKind::Main, FrameKind::Sub, FrameKind::Unknown })
            EXPECT_EQ(navigation_allowed(ViewRole::Other, frame, c.target), c.other);
    }
}

TEST(Downloads, TheLauncherPageDownloadsNothingAndEverythingElseAsksTheUser)
{
    struct Case {
        const char* source;
        DownloadVerdict launcher;
        DownloadVerdict other;
    };
    constexpr auto refuse = DownloadVerdict::Refuse;
    constexpr auto ask = DownloadVerdict::AskUser;
    const Case cases[] = {
        { "vorblin://localhost/desktop.js", refuse, ask },
        { "vorblin://other/x", refuse, ask },
        { "blob:vorblin://localhost/5f0e", refuse, ask },
        // What the workspace frame offers, and what either frame could have made.
        { "http://127.0.0.1:8080/export/Steuer2024.pdf", ask, ask },
        { "blob:http://127.0.0.1:8080/5f0e", ask, ask },
        { "data:text/csv,a;b", ask, ask },
        { "https://vorblin.example/report.csv", ask, ask },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(download_verdict(ViewRole::Launcher, c.source), c.launcher);
        EXPECT_EQ(download_verdict(ViewRole::Other, c.source), c.other);
    }
}

}  // namespace
}  // namespace vorblin::shell
