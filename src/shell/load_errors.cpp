/*
 * Builds the page shown in place of one that failed to load, and recognises the links clicked on
 * it. error_page_html takes its words from error_page_text, asks offers which certificate actions
 * to show and writes each action as a link from error_action_uri. When such a link is followed,
 * error_action_from turns it back into the action, provided it carries the secret the page was
 * built with, so the caller keeps that secret as long as the page is shown. after_failed_load
 * decides beforehand whether the page is needed at all.
 */
#include "shell/load_errors.hpp"

#include <array>
#include <cstdint>
#include <random>

#include "shell/html.hpp"

namespace vorblin::shell {

namespace {

// Read in both directions, by error_action_uri and error_action_from, so an action added here
// works both ways. A name must contain no slash, because the reader cuts at the first one.
constexpr std::array<std::pair<ErrorAction, std::string_view>, 4> action_names = { {
    { ErrorAction::Retry, "erneut" },
    { ErrorAction::Settings, "einstellungen" },
    { ErrorAction::Trust, "vertrauen" },
    { ErrorAction::Withdraw, "entziehen" },
} };

// Compares without stopping at the first difference, so that the time taken says nothing.
bool same_secret(std::string_view a, std::string_view b)
{
    // An empty secret matches nothing, not even another empty one; otherwise a link with nothing
    // after its slash would be accepted wherever no secret had been set.
    if (a.size() != b.size() || a.empty())
        return false;
    // Collects every differing bit: 'a' against 'c' leaves 0x02, and equal characters after it
    // cannot clear that again.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// Each problem adds its own sentence, in this fixed order: an expired certificate for the wrong
// name gives two, the name first.
std::vector<std::string> certificate_reasons(const CertificateFacts& facts)
{
    std::vector<std::string> reasons;
    const auto& p = facts.problems;
    if (p.unknown_issuer)
        reasons.emplace_back(
            "Das Zertifikat stammt von keiner bekannten Zertifizierungsstelle "
            "(zum Beispiel ein selbst signiertes Zertifikat oder eine eigene Zertifizierungsstelle).");
    if (p.wrong_name)
        reasons.push_back("Das Zertifikat gilt nicht für den Namen „" + facts.host + "“.");
    if (p.expired)
        reasons.push_back("Das Zertifikat ist abgelaufen (gültig bis " + facts.valid_until + ").");
    if (p.not_yet_valid)
        reasons.push_back("Das Zertifikat ist noch nicht gültig (gültig ab " + facts.valid_from + ").");
    if (p.revoked)
        reasons.emplace_back("Das Zertifikat wurde von seinem Aussteller widerrufen.");
    if (p.insecure)
        reasons.emplace_back("Das Zertifikat verwendet ein unsicheres Verfahren.");
    // Keeps the list from being empty when no problem is flagged, so a page with certificate facts
    // names at least one reason.
    if (p.other || reasons.empty())
        reasons.emplace_back("Das Zertifikat ist ungültig.");
    return reasons;
}

// `css_class` goes into the markup as it is and must be a literal of this code. Label and address
// are escaped here, so callers pass plain text; escaping a label beforehand would show "&amp;" to
// the user.
void append_link(std::string& html, ErrorAction action, std::string_view secret, std::string_view label,
    std::string_view css_class, LinkTarget target)
{
    html += "<a class=\"";
    html += css_class;
    html += "\" href=\"" + html_escape(error_action_uri(action, secret)) + "\"";
    // When the page is shown inside a frame, _top makes the link navigate the whole window instead
    // of that frame.
    if (target == LinkTarget::Top)
        html += " target=\"_top\"";
    html += ">" + html_escape(label) + "</a>\n";
}

constexpr std::string_view style = R"(
body{font-family:system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1d2433}
main{max-width:44rem;margin:3rem auto;padding:2rem;background:#fff;border-radius:12px;box-shadow:0 1px 4px #0002}
h1{font-size:1.5rem;margin-top:0}
.address{font-family:monospace;word-break:break-all;background:#eef1f5;padding:.3rem .5rem;border-radius:6px}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.3rem 1rem}
dt{font-weight:600}
dd{margin:0;word-break:break-all}
.fingerprint{font-family:monospace}
.risk{border-left:4px solid #c0392b;padding:.5rem 1rem;background:#fdf0ee}
.actions{display:flex;flex-wrap:wrap;gap:.75rem;margin-top:1.5rem}
.actions a{padding:.55rem 1rem;border-radius:8px;border:1px solid #9aa4b2;color:#1d2433;text-decoration:none}
.actions a.primary{background:#1f5fbf;border-color:#1f5fbf;color:#fff}
.actions a.danger{border-color:#c0392b;color:#c0392b}
)";

}  // namespace

// Eight words of 32 bits, four bits to a digit, make 64 hexadecimal digits. The digits need no
// escaping in an address or in HTML and contain no slash.
std::string new_error_page_secret()
{
    std::random_device source;
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string secret;
    for (int i = 0; i < 8; ++i) {
        auto word = static_cast<std::uint32_t>(source());
        // Lowest four bits first: the word 0x1234abcd becomes "dcba4321". The order does not
        // matter for a random value.
        for (int j = 0; j < 8; ++j, word >>= 4)
            secret += digits[word & 0xf];
    }
    return secret;
}

// Scheme, colon, name, slash, secret: for Retry and the secret "ab12" the part after the scheme is
// ":erneut/ab12". An action missing from the table gives an empty string.
std::string error_action_uri(ErrorAction action, std::string_view secret)
{
    for (const auto& [known, name] : action_names)
        if (known == action)
            return std::string(error_action_scheme) + ":" + std::string(name) + "/" + std::string(secret);
    return {};
}

std::optional<ErrorAction> error_action_from(std::string_view uri, std::string_view secret)
{
    const std::string prefix = std::string(error_action_scheme) + ":";
    if (!uri.starts_with(prefix))
        return std::nullopt;
    uri.remove_prefix(prefix.size());
    auto slash = uri.find('/');
    // Everything after the first slash has to equal the secret, so a query or a further path
    // segment behind it makes the link unknown. The name is looked up only once the secret has
    // matched.
    if (slash == std::string_view::npos || !same_secret(uri.substr(slash + 1), secret))
        return std::nullopt;
    for (const auto& [action, name] : action_names)
        if (uri.substr(0, slash) == name)
            return action;
    return std::nullopt;
}

// Decides which links the page gets. Trust needs the verdict Unknown and Withdraw the verdict
// Changed, so a page shows at most one of them. A true result for either also means that
// `certificate` has a value, which error_page_html relies on when it reads the host.
bool offers(LoadFailure failure, const std::optional<CertificateFacts>& certificate, ErrorAction action)
{
    switch (action) {
    case ErrorAction::Retry:
    case ErrorAction::Settings:
        return true;
    // An expired certificate or one for another name can still be trusted, but not a revoked or
    // insecure one. A usable fingerprint and a host are required too, since the trust is given to
    // that certificate for that host.
    case ErrorAction::Trust:
        return failure == LoadFailure::Certificate && certificate
            && certificate->verdict == TrustVerdict::Unknown && !certificate->problems.revoked
            && !certificate->problems.insecure && normalise_fingerprint(certificate->fingerprint)
            && !certificate->host.empty();
    case ErrorAction::Withdraw:
        return failure == LoadFailure::Certificate && certificate
            && certificate->verdict == TrustVerdict::Changed;
    }
    return false;
}

// Returns plain text, which error_page_html escapes. The initialisers stand in the order title,
// explanation, reasons, risk; failures that have nothing to do with a certificate leave the last
// two empty, and the page then omits those blocks.
ErrorPageText error_page_text(
    LoadFailure failure, std::string_view address, const std::optional<CertificateFacts>& certificate)
{
    const std::string at(address);
    switch (failure) {
    case LoadFailure::Unreachable:
        return { "Server nicht erreichbar",
            "Der Server unter " + at
                + " ist nicht erreichbar. Vielleicht läuft er gerade nicht, oder Adresse oder Port stimmen "
                  "nicht.",
            {}, {} };
    case LoadFailure::NameNotFound:
        return { "Servername nicht gefunden",
            "Der Name des Servers in " + at
                + " wurde nicht gefunden. Bitte prüfe die Adresse und die Netzwerkverbindung.",
            {}, {} };
    case LoadFailure::TimedOut:
        return { "Keine Antwort vom Server",
            "Der Server unter " + at
                + " hat nicht rechtzeitig geantwortet. Vielleicht ist er überlastet oder "
                  "das Netzwerk gestört.",
            {}, {} };
    case LoadFailure::ConnectionBroken:
        return { "Verbindung abgebrochen",
            "Die Verbindung zum Server unter " + at + " ist abgebrochen, bevor die Seite geladen war.", {},
            {} };
    // The only case that leaves the switch: its text depends on the facts and verdict below.
    case LoadFailure::Certificate:
        break;
    case LoadFailure::Other:
        return { "Seite nicht geladen", "Die Seite " + at + " konnte nicht geladen werden.", {}, {} };
    }
    // Without facts there is no host or fingerprint to decide on, so the text carries no risk
    // paragraph; offers likewise refuses Trust and Withdraw here.
    if (!certificate)
        return { "Zertifikat nicht vertrauenswürdig",
            "Der Server unter " + at
                + " hat sich mit einem Zertifikat ausgewiesen, dem Vorblin nicht vertraut. "
                  "Die Verbindung wurde deshalb nicht aufgebaut.",
            { "Das Zertifikat ist ungültig." }, {} };
    // Has to come before the general text, which would invite the user to trust the certificate,
    // while offers gives only Withdraw for this verdict.
    if (certificate->verdict == TrustVerdict::Changed)
        return { "Das Zertifikat des Servers hat sich geändert",
            "Der Server unter " + at + " weist sich mit einem anderen Zertifikat aus als dem, dem du für „"
                + certificate->host + "“ vertraut hast. Die Verbindung wurde nicht aufgebaut.",
            certificate_reasons(*certificate),
            "Ein neues Zertifikat kann eine gewollte Erneuerung sein, aber auch ein Angriff: Jemand könnte "
            "sich "
            "zwischen dich und deinen Server stellen und deine Anmeldedaten und Finanzdaten mitlesen. Frage "
            "erst bei dem nach, der den Server betreibt. Erst wenn du das Vertrauen in das alte Zertifikat "
            "entziehst, kannst du über das neue entscheiden." };
    return { "Zertifikat nicht vertrauenswürdig",
        "Der Server unter " + at
            + " hat sich mit einem Zertifikat ausgewiesen, dem Vorblin nicht vertraut. "
              "Die Verbindung wurde deshalb nicht aufgebaut.",
        certificate_reasons(*certificate),
        "Wenn du diesem Zertifikat vertraust, obwohl es nicht das deines Servers ist, kann ein Angreifer die "
        "Verbindung mitlesen und deine Anmeldedaten und Finanzdaten abgreifen. Vertraue ihm nur, wenn du den "
        "Fingerabdruck unten mit dem deines Servers verglichen hast." };
}

std::string error_page_html(LoadFailure failure, std::string_view address,
    const std::optional<CertificateFacts>& certificate, std::string_view secret, LinkTarget target)
{
    const ErrorPageText text = error_page_text(failure, address, certificate);
    // The policy forbids scripts, images and every other load; only the inline style block is
    // allowed. The action links still work, because following a link is not a load that
    // default-src governs.
    std::string html = "<!DOCTYPE html>\n<html lang=\"de\"><head><meta charset=\"utf-8\">\n"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                       "style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">\n"
                       "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
    html += html_escape(text.title) + "</title>\n<style>";
    html += style;
    html += "</style></head>\n<body><main>\n<h1 id=\"title\">" + html_escape(text.title) + "</h1>\n";
    html += "<p id=\"explanation\">" + html_escape(text.explanation) + "</p>\n";
    html += "<p class=\"address\" id=\"address\">" + html_escape(address) + "</p>\n";
    if (!text.reasons.empty()) {
        html += "<ul id=\"reasons\">\n";
        for (const auto& reason : text.reasons)
            html += "<li>" + html_escape(reason) + "</li>\n";
        html += "</ul>\n";
    }
    // Depends on the facts alone, not on the kind of failure.
    if (certificate) {
        html += "<dl id=\"certificate\">\n";
        const std::array<std::pair<std::string_view, std::string>, 5> rows = { {
            { "Server", certificate->host },
            { "Ausgestellt für", certificate->subject },
            { "Aussteller", certificate->issuer },
            { "Gültig", "von " + certificate->valid_from + " bis " + certificate->valid_until },
            { "SHA-256-Fingerabdruck", display_fingerprint(certificate->fingerprint) },
        } };
        for (const auto& [name, value] : rows) {
            html += "<dt>" + html_escape(name) + "</dt><dd";
            // Finds the fingerprint row by its label, the only one that begins with "SHA".
            // Changing that label would drop the class and the id.
            if (name.starts_with("SHA"))
                html += " class=\"fingerprint\" id=\"fingerprint\"";
            html += ">" + html_escape(value) + "</dd>\n";
        }
        html += "</dl>\n";
    }
    if (!text.risk.empty())
        html += "<p class=\"risk\" id=\"risk\">" + html_escape(text.risk) + "</p>\n";
    html += "<div class=\"actions\">\n";
    append_link(html, ErrorAction::Retry, secret, "Erneut versuchen", "primary", target);
    append_link(html, ErrorAction::Settings, secret, "Verbindungs-Einstellungen", "", target);
    if (offers(failure, certificate, ErrorAction::Trust))
        append_link(html, ErrorAction::Trust, secret,
            "Diesem Zertifikat für " + certificate->host + " vertrauen", "danger", target);
    if (offers(failure, certificate, ErrorAction::Withdraw))
        append_link(html, ErrorAction::Withdraw, secret, "Vertrauen für " + certificate->host + " entziehen",
            "danger", target);
    html += "</div>\n</main></body></html>\n";
    return html;
}

// Of the eight combinations only one loads again: broken off below, not yet repeated, no body
// sent. The second condition ends a loop of failing loads after one repeat; the third keeps a form
// from being sent twice.
FailedLoadStep after_failed_load(bool broken_off_below, bool loaded_again_already, bool sent_a_body)
{
    return broken_off_below && !loaded_again_already && !sent_a_body ? FailedLoadStep::LoadAgain
                                                                     : FailedLoadStep::ShowPage;
}

}  // namespace vorblin::shell
