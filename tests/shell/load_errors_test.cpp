// The shell's page for failed loads: the words for each failure, what it offers, and that the
// page can neither run nor load anything nor be steered by another page.
#include <gtest/gtest.h>

#include "shell/load_errors.hpp"

namespace vorblin::shell {
namespace {

// Follows a failed load from its cause to the page the user sees and back through the link that is
// clicked. The failure and the facts about the certificate decide the words and the actions on
// offer; each action becomes an address carrying the page's secret, and only that secret turns it
// back into an action. The facts built here describe a certificate that may be trusted, and the
// tests change single fields to see what is then refused. A last table covers the choice made
// before any page: load once more or show it.
CertificateFacts certificate(TrustVerdict verdict = TrustVerdict::Unknown)
{
    CertificateFacts facts;
    facts.host = "server.example";
    facts.subject = "CN=server.example";
    facts.issuer = "CN=Eigene CA";
    facts.valid_from = "01.01.2027, 10:00 Uhr";
    facts.valid_until = "01.01.2028, 10:00 Uhr";
    facts.fingerprint = std::string(64, 'a');
    // The one problem set by default is one that the user may overrule, so a missing offer to
    // trust comes from what a test changed.
    facts.problems.unknown_issuer = true;
    facts.verdict = verdict;
    return facts;
}

TEST(LoadErrorPage, EachFailureInWordsAUserUnderstands)
{
    const std::string address = "https://server.example:8443/";
    struct Case {
        LoadFailure failure;
        std::string title;
        std::string in_explanation;
    };
    const Case cases[] = {
        { LoadFailure::Unreachable, "Server nicht erreichbar", "nicht erreichbar" },
        { LoadFailure::NameNotFound, "Servername nicht gefunden", "wurde nicht gefunden" },
        { LoadFailure::TimedOut, "Keine Antwort vom Server", "nicht rechtzeitig" },
        { LoadFailure::ConnectionBroken, "Verbindung abgebrochen", "abgebrochen" },
        { LoadFailure::Certificate, "Zertifikat nicht vertrauenswürdig", "nicht vertraut" },
        { LoadFailure::Other, "Seite nicht geladen", "nicht geladen" },
    };
    for (const auto& c : cases) {
        // Without facts about a certificate the words must still be complete, even for the
        // certificate failure.
        auto text = error_page_text(c.failure, address, std::nullopt);
        EXPECT_EQ(text.title, c.title);
        // The address appears in each explanation, so the user can see which server was meant.
        EXPECT_NE(text.explanation.find(address), std::string::npos) << c.title;
        EXPECT_NE(text.explanation.find(c.in_explanation), std::string::npos) << c.title;
    }
}

TEST(LoadErrorPage, CertificateReasonsAndWhatIsOffered)
{
    struct Case {
        CertificateProblems problems;
        std::string reason;
        bool trust;
    };
    // Flags that are not named stay false, so each row tests one problem alone. Only revoked and
    // insecure take the offer to trust away. The row without a flag still needs a reason, here a
    // general sentence, as the page would otherwise refuse without saying why.
    const Case cases[] = {
        { { .unknown_issuer = true }, "keiner bekannten Zertifizierungsstelle", true },
        { { .wrong_name = true }, "nicht für den Namen „server.example“", true },
        { { .expired = true }, "abgelaufen (gültig bis 01.01.2028, 10:00 Uhr)", true },
        { { .not_yet_valid = true }, "noch nicht gültig (gültig ab 01.01.2027, 10:00 Uhr)", true },
        { { .revoked = true }, "widerrufen", false },
        { { .insecure = true }, "unsicheres Verfahren", false },
        { {}, "Das Zertifikat ist ungültig.", true },
    };
    for (const auto& c : cases) {
        auto facts = certificate();
        facts.problems = c.problems;
        auto text = error_page_text(LoadFailure::Certificate, "https://server.example/", facts);
        ASSERT_FALSE(text.reasons.empty());
        // The reason may stand anywhere in the list, and part of its sentence is enough to find
        // it.
        bool found = false;
        for (const auto& reason : text.reasons)
            found = found || reason.find(c.reason) != std::string::npos;
        EXPECT_TRUE(found) << c.reason;
        EXPECT_NE(text.risk.find("Angreifer"), std::string::npos);
        EXPECT_EQ(offers(LoadFailure::Certificate, facts, ErrorAction::Trust), c.trust) << c.reason;
        // The verdict is Unknown, so there is no stored trust that could be withdrawn.
        EXPECT_FALSE(offers(LoadFailure::Certificate, facts, ErrorAction::Withdraw));
    }

    // A changed certificate is refused with its warning, never offered to trust over the old one.
    const auto changed = certificate(TrustVerdict::Changed);
    auto text = error_page_text(LoadFailure::Certificate, "https://server.example/", changed);
    EXPECT_EQ(text.title, "Das Zertifikat des Servers hat sich geändert");
    EXPECT_NE(text.risk.find("Angriff"), std::string::npos);
    // Replacing the old certificate takes two steps: withdraw first, and trust can be offered
    // again once the verdict is back to Unknown.
    EXPECT_FALSE(offers(LoadFailure::Certificate, changed, ErrorAction::Trust));
    EXPECT_TRUE(offers(LoadFailure::Certificate, changed, ErrorAction::Withdraw));

    // Every page offers the way on; only a certificate page with a certificate its decisions.
    for (auto failure : { LoadFailure::Unreachable, LoadFailure::Certificate, LoadFailure::Other }) {
        // Retry and settings do not depend on a certificate, so they are offered without one, even
        // for the certificate failure.
        EXPECT_TRUE(offers(failure, std::nullopt, ErrorAction::Retry));
        EXPECT_TRUE(offers(failure, std::nullopt, ErrorAction::Settings));
        EXPECT_FALSE(offers(failure, std::nullopt, ErrorAction::Trust));
    }
    auto unusable = certificate();
    // Not hex digits, so the trust store would refuse it; a button that cannot succeed is not
    // shown.
    unusable.fingerprint = "kaputt";
    EXPECT_FALSE(offers(LoadFailure::Certificate, unusable, ErrorAction::Trust));
}

TEST(LoadErrorPage, ActionsOnlyWithThePagesSecret)
{
    const std::string secret = new_error_page_secret();
    EXPECT_EQ(secret.size(), 64u);
    // Two calls must differ, so an address taken from one page is worth nothing on the next.
    EXPECT_NE(secret, new_error_page_secret());
    for (auto action :
        { ErrorAction::Retry, ErrorAction::Settings, ErrorAction::Trust, ErrorAction::Withdraw }) {
        const auto uri = error_action_uri(action, secret);
        EXPECT_TRUE(uri.starts_with("vorblin-fehler:"));
        // There and back: the address built for an action must yield that same action with the
        // same secret.
        EXPECT_EQ(error_action_from(uri, secret), action) << uri;
        EXPECT_EQ(error_action_from(uri, new_error_page_secret()), std::nullopt) << uri;
        EXPECT_EQ(error_action_from(uri, ""), std::nullopt) << uri;
        // One character short. The secret has to match over its full length, and a matching
        // beginning does not count.
        EXPECT_EQ(error_action_from(uri.substr(0, uri.size() - 1), secret), std::nullopt) << uri;
    }
    // Each address breaks one part of the form: no secret, nothing after the scheme, an unknown
    // action, the scheme not at the start, and no slash before the secret. Three of them even
    // contain the right secret, which alone is not enough.
    const std::vector<std::string> strangers = { "vorblin-fehler:vertrauen/",
        "vorblin-fehler:", "vorblin-fehler:loeschen/" + secret,
        "https://server.example/vorblin-fehler:vertrauen/" + secret, "vorblin-fehler:vertrauen" + secret };
    for (const auto& uri : strangers)
        EXPECT_EQ(error_action_from(uri, secret), std::nullopt) << uri;
}

TEST(LoadErrorPage, TheDocumentRunsNothingAndQuotesWhatItShows)
{
    auto facts = certificate();
    // Issuer and subject come from the certificate, so whoever made it chose the text. The subject
    // also starts with a quote and a bracket, to break out of an attribute if it were put into
    // one.
    facts.issuer = "<script>alert(1)</script>";
    facts.subject = "\"><img src=x onerror=alert(1)>";
    const std::string address = "https://server.example/?q=<b>&x='1'";
    // A fixed secret, so that the link further down can be compared in full.
    const std::string html = error_page_html(LoadFailure::Certificate, address, facts, "geheim");
    // With default-src 'none' the browser loads nothing for the page unless a further directive
    // allows it, a second barrier should the quoting miss something.
    EXPECT_NE(html.find("Content-Security-Policy\" content=\"default-src 'none';"), std::string::npos);
    // Holds for the page's own markup too: it must work without any script.
    EXPECT_EQ(html.find("<script"), std::string::npos);
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    // The text is quoted and not removed, so the user still sees what the certificate claims.
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find(display_fingerprint(facts.fingerprint)), std::string::npos);
    EXPECT_NE(html.find("Diesem Zertifikat für server.example vertrauen"), std::string::npos);
    // The link carries the action and then the secret, the form that error_action_from reads back.
    EXPECT_NE(html.find("href=\"vorblin-fehler:vertrauen/geheim\""), std::string::npos);
    EXPECT_NE(html.find("Erneut versuchen"), std::string::npos);
    EXPECT_NE(html.find("Verbindungs-Einstellungen"), std::string::npos);
    EXPECT_NE(html.find("lang=\"de\""), std::string::npos);

    const std::string plain
        = error_page_html(LoadFailure::Unreachable, "http://127.0.0.1:1/", std::nullopt, "s");
    // Without a certificate there is nothing to decide on, so neither the link to trust nor a
    // fingerprint may appear.
    EXPECT_EQ(plain.find("vorblin-fehler:vertrauen"), std::string::npos);
    EXPECT_EQ(plain.find("Fingerabdruck"), std::string::npos);
}

TEST(LoadErrorPage, ALoadTheNetworkLayerBrokeOffGoesOnceMore)
{
    struct Case {
        bool broken_off;
        bool loaded_again;
        bool sent_a_body;
        FailedLoadStep step;
    };
    // Only one combination loads again: broken off, not yet repeated, and no body sent. The second
    // row is what ends it: if the repeated load breaks off as well, the page is shown and the
    // shell does not go round in circles.
    for (auto c : {
             Case { true, false, false, FailedLoadStep::LoadAgain },
             Case { true, true, false, FailedLoadStep::ShowPage },
             Case { false, false, false, FailedLoadStep::ShowPage },
             Case { false, true, false, FailedLoadStep::ShowPage },
             // A form's post is never sent twice, broken off or not.
             Case { true, false, true, FailedLoadStep::ShowPage },
             Case { false, false, true, FailedLoadStep::ShowPage },
         }) {
        // The flags print as digits, so the first row is named "1 0 0" in a failure.
        SCOPED_TRACE(std::to_string(c.broken_off) + " " + std::to_string(c.loaded_again) + " "
            + std::to_string(c.sent_a_body));
        EXPECT_EQ(after_failed_load(c.broken_off, c.loaded_again, c.sent_a_body), c.step);
    }
}

}  // namespace
}  // namespace vorblin::shell
