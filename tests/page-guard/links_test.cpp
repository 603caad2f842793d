// Which link targets stay in the app's window, go to the desktop or are refused; the rate limit
// of openings outside; the page dialogs' texts and when closing asks the page first.
#include "shell/links.hpp"
#include "shell/page_dialogs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorblin::shell {
namespace {

using enum LinkVerdict;
using Cause = NavigationCause;

constexpr const char* server = "https://vorblin.example/app/";
constexpr const char* workspace = "vorblin://localhost/index.html";

struct Case {
    ViewRole role;
    bool new_window;
    Cause cause;
    const char* target;
    bool gesture;
    LinkVerdict verdict;
    const char* shown = nullptr;  // what the main frame shows; the app's start page by default
};

std::string describe(const Case& c)
{
    return std::string(c.role == ViewRole::Launcher ? "launcher " : "server ")
        + (c.new_window ? "new window " : "") + c.target + (c.gesture ? " clicked" : " without gesture")
        + " cause " + std::to_string(static_cast<int>(c.cause));
}

TEST(Links, VerdictByRoleTargetCauseAndGesture)
{
    const auto L = ViewRole::Launcher;
    const auto S = ViewRole::Other;
    const Case cases[] = {
        // The local server in the workspace frame stays, however it got there.
        { L, false, Cause::Other, "http://127.0.0.1:43117/", false, Stay },
        { L, false, Cause::LinkClick, "http://127.0.0.1:43117/konten?id=3", true, Stay },
        { L, false, Cause::Redirect, "http://127.0.0.1:43117/login", false, Stay },
        // Look-alikes of the local server are other sites.
        { L, false, Cause::LinkClick, "https://127.0.0.1:43117/", true, OpenOutside },
        { L, false, Cause::LinkClick, "http://localhost:43117/", true, OpenOutside },
        { L, false, Cause::LinkClick, "http://127.0.0.1.evil.example/", true, OpenOutside },
        // Other sites: the user's click goes to the browser. What the user did not click is
        // left to the page rules and the launcher page's frame rule (frames of the server's
        // pages load as they would in a browser; the workspace frame itself shows only the
        // local server).
        { L, false, Cause::LinkClick, "https://bank.example/ueberweisung", true, OpenOutside },
        { L, false, Cause::Other, "https://bank.example/", true, OpenOutside },
        { L, false, Cause::LinkClick, "https://bank.example/", false, Refuse },
        { L, false, Cause::Other, "https://maps.example/embed", false, Stay },
        { L, false, Cause::Redirect, "https://bank.example/", true, Stay },
        { L, false, Cause::FormSubmission, "https://bank.example/", false, Stay },
        // Other schemes go to their handler on a click only.
        { L, false, Cause::LinkClick, "mailto:steuer@example.de", true, OpenOutside },
        { L, false, Cause::LinkClick, "tel:+49301234567", true, OpenOutside },
        { L, false, Cause::Other, "mailto:steuer@example.de", false, Refuse },
        // Never outside: the view's own documents and the shell's schemes, under the page rules.
        { L, false, Cause::LinkClick, "file:///etc/passwd", true, Refuse },
        { L, false, Cause::LinkClick, "javascript:alert(1)", true, Refuse },
        { L, false, Cause::LinkClick, "data:text/html,<h1>x</h1>", true, Stay },
        { L, false, Cause::LinkClick, "blob:http://127.0.0.1:43117/6c1d", true, Stay },
        { L, false, Cause::LinkClick, "about:blank", true, Refuse },
        { L, false, Cause::LinkClick, "vorblin://localhost/index.html", true, Stay },
        { L, false, Cause::LinkClick, "vorblin://localhost.evil/", true, Refuse },
        { L, false, Cause::LinkClick, "ipc://localhost/desktop_save", true, Refuse },
        { L, false, Cause::LinkClick, "nicht eine Adresse", true, Refuse },
        // New windows are the browser's, the local server's own pages included.
        { L, true, Cause::LinkClick, "http://127.0.0.1:43117/bericht", true, OpenOutside },
        { L, true, Cause::Other, "https://bank.example/", true, OpenOutside },
        { L, true, Cause::Other, "https://bank.example/", false, Refuse },
        { L, true, Cause::LinkClick, "data:text/html,x", true, Refuse },
        { L, true, Cause::LinkClick, "vorblin://localhost/index.html", true, Refuse },
        { L, true, Cause::LinkClick, "mailto:a@example.de", true, OpenOutside },

        // The server window: the server's origin stays.
        { S, false, Cause::LinkClick, "https://vorblin.example/konten", true, Stay },
        { S, false, Cause::Other, "https://vorblin.example/", false, Stay },
        { S, false, Cause::LinkClick, "https://VORBLIN.example:443/x", true, Stay },
        { S, false, Cause::LinkClick, "http://vorblin.example/", true, OpenOutside },
        { S, false, Cause::LinkClick, "https://vorblin.example:8443/", true, OpenOutside },
        { S, false, Cause::LinkClick, "https://sub.vorblin.example/", true, OpenOutside },
        // A sign-in travels to an identity provider and back without the user clicking a
        // link to it: redirects, form posts, scripts without a gesture.
        { S, false, Cause::Redirect, "https://login.example/authorize?client=vorblin", false, Stay },
        { S, false, Cause::FormSubmission, "https://login.example/saml", true, Stay },
        { S, false, Cause::Other, "https://login.example/authorize", false, Stay },
        { S, false, Cause::History, "https://login.example/", false, Stay },
        // On the identity provider's page its own links stay, and the way back too.
        { S, false, Cause::LinkClick, "https://login.example/passwort-vergessen", true, Stay,
            "https://login.example/authorize" },
        { S, false, Cause::Redirect, "https://vorblin.example/callback?code=1", false, Stay,
            "https://login.example/authorize" },
        // What the user clicks on to another site goes to the browser.
        { S, false, Cause::LinkClick, "https://bank.example/", true, OpenOutside },
        { S, false, Cause::Other, "https://bank.example/", true, OpenOutside },
        { S, false, Cause::LinkClick, "https://bank.example/", false, Refuse },
        { S, false, Cause::LinkClick, "mailto:steuer@example.de", true, OpenOutside },
        { S, false, Cause::Redirect, "mailto:steuer@example.de", false, Refuse },
        { S, false, Cause::LinkClick, "file:///home/", true, Refuse },
        { S, false, Cause::LinkClick, "about:blank", true, Stay },
        { S, true, Cause::LinkClick, "https://vorblin.example/bericht", true, OpenOutside },
        { S, true, Cause::Other, "https://bank.example/", false, Refuse },
        { S, true, Cause::LinkClick, "blob:https://vorblin.example/6c1d", true, Refuse },
    };
    for (const auto& c : cases) {
        const bool launcher = c.role == ViewRole::Launcher;
        const LinkRequest request {
            .role = c.role,
            .new_window = c.new_window,
            .cause = c.cause,
            .target = c.target,
            .app_url = launcher ? workspace : server,
            .shown = c.shown ? c.shown : (launcher ? workspace : server),
            .user_gesture = c.gesture,
        };
        EXPECT_EQ(link_verdict(request), c.verdict) << describe(c);
    }
}

TEST(Links, AServerWindowWithoutAnAddressKeepsOnlyWhatItShows)
{
    LinkRequest request { .role = ViewRole::Other,
        .cause = Cause::LinkClick,
        .target = "https://a.example/x",
        .app_url = "",
        .shown = "https://a.example/",
        .user_gesture = true };
    EXPECT_EQ(link_verdict(request), Stay);
    request.shown = "about:blank";
    EXPECT_EQ(link_verdict(request), OpenOutside);
}

// A browser is handed an address, never a body: a post that would go outside goes nowhere,
// wherever it comes from, while a post that stays (a sign-in's) is the page rules' matter.
TEST(Links, APostNeverGoesOutside)
{
    struct Case {
        ViewRole role;
        bool new_window;
        Cause cause;
        const char* target;
        LinkVerdict post;
        LinkVerdict get;
    };
    const auto L = ViewRole::Launcher;
    const auto S = ViewRole::Other;
    const Case cases[] = {
        // A form with target=_blank, and what a frame of the launcher hands over as a popup.
        { L, true, Cause::FormSubmission, "https://bank.example/zahlung", Refuse, OpenOutside },
        { L, true, Cause::Other, "https://bank.example/zahlung?betrag=10%2C50", Refuse, OpenOutside },
        { S, true, Cause::FormSubmission, "https://bank.example/zahlung", Refuse, OpenOutside },
        { S, true, Cause::FormSubmission, "mailto:steuer@example.de", Refuse, OpenOutside },
        { S, false, Cause::LinkClick, "https://bank.example/", Refuse, OpenOutside },
        // In the window: a sign-in's post to its identity provider, and the app's own.
        { S, false, Cause::FormSubmission, "https://login.example/saml", Stay, Stay },
        { S, false, Cause::FormSubmission, "https://vorblin.example/buchung", Stay, Stay },
        { L, false, Cause::FormSubmission, "http://127.0.0.1:43117/buchung", Stay, Stay },
    };
    for (const auto& c : cases) {
        const bool launcher = c.role == ViewRole::Launcher;
        LinkRequest request {
            .role = c.role,
            .new_window = c.new_window,
            .cause = c.cause,
            .target = c.target,
            .app_url = launcher ? workspace : server,
            .shown = launcher ? workspace : server,
            .user_gesture = true,
            .sends_body = true,
        };
        EXPECT_EQ(link_verdict(request), c.post) << c.target << " posted";
        request.sends_body = false;
        EXPECT_EQ(link_verdict(request), c.get) << c.target;
    }
}

TEST(Links, TheLineForAStoppedPostNamesTheSiteOnly)
{
    const struct {
        const char* target;
        const char* site;
    } cases[] = {
        { "https://bank.example/zahlung?iban=DE02120300000000202051&token=geheim#x", "https://bank.example" },
        { "https://nutzer:passwort@bank.example:8443/", "https://bank.example:8443" },
        { "mailto:steuer@example.de", "eine andere Adresse" },
        { "nicht eine Adresse", "eine andere Adresse" },
        { "", "eine andere Adresse" },
    };
    for (const auto& c : cases) {
        const std::string line = frame_post_line(c.target);
        EXPECT_EQ(line.rfind(std::string("Formular an ") + c.site + " nicht gesendet", 0), 0u) << line;
        for (const char* secret : { "geheim", "DE02", "passwort", "zahlung", "steuer" })
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST(Links, AFewOpeningsOutsidePerSecond)
{
    using namespace std::chrono_literals;
    OutsideLimit limit;
    const auto t0 = OutsideLimit::Clock::time_point() + 100s;
    const LinkRequest click { .role = ViewRole::Other,
        .cause = Cause::LinkClick,
        .target = "https://bank.example/",
        .app_url = server,
        .shown = server,
        .user_gesture = true };
    // A burst from one click: three go out, the rest is refused.
    EXPECT_EQ(decide_link(click, limit, t0), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 1ms), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 2ms), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 3ms), Refuse);
    EXPECT_EQ(decide_link(click, limit, t0 + 999ms), Refuse);
    // What stays is never limited.
    const LinkRequest own { .role = ViewRole::Other,
        .cause = Cause::LinkClick,
        .target = "https://vorblin.example/x",
        .app_url = server,
        .shown = server,
        .user_gesture = true };
    EXPECT_EQ(decide_link(own, limit, t0 + 4ms), Stay);
    // A second after the first, one more; the window slides.
    EXPECT_EQ(decide_link(click, limit, t0 + 1000ms), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 1000ms), Refuse);
    EXPECT_EQ(decide_link(click, limit, t0 + 1001ms), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 1002ms), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 1003ms), Refuse);
    // Refusals do not count: after a quiet second the full burst is back.
    EXPECT_EQ(decide_link(click, limit, t0 + 5s), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 5s), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 5s), OpenOutside);
    EXPECT_EQ(decide_link(click, limit, t0 + 5s), Refuse);
}

TEST(PageDialogs, TitlesNameTheAskingOrigin)
{
    struct Case {
        const char* url;
        const char* origin;
    };
    const Case cases[] = {
        { "http://127.0.0.1:43117/konten?id=1#x", "http://127.0.0.1:43117" },
        { "https://user:pw@vorblin.example:443/app/", "https://vorblin.example" },
        { "https://xn--bcher-kva.example/", "https://xn--bcher-kva.example" },
        { "vorblin://localhost/index.html", "vorblin://localhost" },
        { "about:blank", "" },
        { "data:text/html,x", "" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_origin(c.url), c.origin) << c.url;

    auto alert = page_dialog_text(PageDialogKind::Alert, "http://127.0.0.1:43117/x", "Gespeichert");
    EXPECT_EQ(alert.title, "http://127.0.0.1:43117");
    EXPECT_EQ(alert.message, "Gespeichert");
    EXPECT_EQ(alert.accept, "OK");
    EXPECT_TRUE(alert.cancel.empty());
    auto prompt = page_dialog_text(PageDialogKind::Prompt, "about:blank", "Betrag?");
    EXPECT_EQ(prompt.title, "Meldung der Seite");
    EXPECT_EQ(prompt.cancel, "Abbrechen");
    EXPECT_TRUE(prompt.return_accepts);
    auto leave = page_dialog_text(PageDialogKind::BeforeUnload, "https://vorblin.example/", "page text");
    EXPECT_EQ(leave.title, "Diese Seite verlassen?");
    EXPECT_EQ(
        leave.message, "Ihre Änderungen werden eventuell nicht gespeichert.\n\nhttps://vorblin.example");
    EXPECT_EQ(leave.accept, "Verlassen");
    EXPECT_EQ(leave.cancel, "Bleiben");
    EXPECT_FALSE(leave.return_accepts);
}

TEST(Closing, WhenAPageIsAskedFirst)
{
    using enum CloseRequest;
    using enum CloseStep;
    struct Case {
        CloseRequest request;
        bool page_can_answer;
        bool question_open;
        CloseStep step;
    };
    const Case cases[] = {
        { Window, true, false, AskPage },
        { Quit, true, false, AskPage },
        // A page that cannot answer (no document, a hung web process) asks nothing.
        { Window, false, false, CloseNow },
        { Quit, false, false, CloseNow },
        // While a round of asking runs, a second request is not a second round.
        { Window, true, true, Ignore },
        { Quit, false, true, Ignore },
        // The shell itself and the system's signals never ask, even with a question open.
        { Program, true, false, CloseNow },
        { Program, true, true, CloseNow },
        { Signal, true, false, CloseNow },
        { Signal, true, true, CloseNow },
    };
    for (const auto& c : cases)
        EXPECT_EQ(close_step(c.request, c.page_can_answer, c.question_open), c.step)
            << static_cast<int>(c.request) << c.page_can_answer << c.question_open;
}

}  // namespace
}  // namespace vorblin::shell
