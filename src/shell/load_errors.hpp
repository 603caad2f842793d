// The shell's own page for a load that failed before any server answered: what happened in
// words a user understands, the address, and the ways on (try again, the connection settings,
// and for a certificate the user's own decision about it). The page carries no script and no
// remote content; its links are addresses only the shell acts on, with a secret of the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/cert_trust.hpp"

namespace vorblin::shell {

enum class LoadFailure {
    Unreachable,       // nobody answers at the address (refused, no route)
    NameNotFound,      // the server's name does not resolve
    TimedOut,          // no answer in time
    ConnectionBroken,  // the connection ended before the page came
    Certificate,       // the server's certificate is not trusted
    Other,             // anything else that keeps the page from loading
};

// Why a certificate was not accepted, as the TLS library said it.
struct CertificateProblems {
    bool unknown_issuer = false;
    bool wrong_name = false;
    bool expired = false;
    bool not_yet_valid = false;
    bool revoked = false;
    bool insecure = false;
    bool other = false;
};

// What the page shows of a certificate. The dates are already written for the user.
struct CertificateFacts {
    std::string host;
    std::string subject;
    std::string issuer;
    std::string valid_from;
    std::string valid_until;
    std::string fingerprint;  // SHA-256 of the DER encoding, lower-case hex
    CertificateProblems problems;
    // Changed: another certificate is trusted for this host.
    TrustVerdict verdict = TrustVerdict::Unknown;
};

enum class ErrorAction {
    Retry,     // load the same address again
    Settings,  // the main window's connection settings
    Trust,     // trust exactly the page's certificate for its host
    Withdraw,  // forget the certificate trusted for the page's host
};

// The scheme of the page's links; no engine serves it, so a link to it only ever reaches the
// shell's navigation decision.
inline constexpr std::string_view error_action_scheme = "vorblin-fehler";

// A fresh unguessable secret for one page.
std::string new_error_page_secret();
std::string error_action_uri(ErrorAction action, std::string_view secret);
// The action that a navigation to `uri` asks for, if it is one of the page's with `secret`.
std::optional<ErrorAction> error_action_from(std::string_view uri, std::string_view secret);

// Whether the page offers `action`: trust only for a certificate nothing is trusted for yet
// and that no one could have a good reason to accept (a revoked or insecure one is refused
// outright), withdrawal only where another certificate is trusted.
bool offers(LoadFailure failure, const std::optional<CertificateFacts>& certificate, ErrorAction action);

// The page's words: a title, what happened, the certificate's reasons and the risk.
struct ErrorPageText {
    std::string title;
    std::string explanation;
    std::vector<std::string> reasons;
    std::string risk;
};
ErrorPageText error_page_text(
    LoadFailure failure, std::string_view address, const std::optional<CertificateFacts>& certificate);

// What a failed load leads to. A load that the network layer broke off by itself, without
// anyone stopping it, says nothing about the server: it goes once more, and only a second such
// end in a row shows the page. A load that sent a body (a form's post) is never sent again: the
// server may have acted on it, and a second one could book a payment twice.
enum class FailedLoadStep { ShowPage, LoadAgain };
FailedLoadStep after_failed_load(bool broken_off_below, bool loaded_again_already, bool sent_a_body);

// Where the page's links go: the page's own frame, or the top of the view (a page in a frame
// that may not navigate itself there).
enum class LinkTarget { Self, Top };

// The whole document, with a policy that lets it load nothing and run nothing.
std::string error_page_html(LoadFailure failure, std::string_view address,
    const std::optional<CertificateFacts>& certificate, std::string_view secret,
    LinkTarget target = LinkTarget::Self);

}  // namespace vorblin::shell
