// Failed loads in the server window on the shell's own page (shell/load_errors.hpp), and the
// user's certificate decisions carried to WebKit: the trusted certificates kept in a file of
// the shell's own, each allowed for its host on the view's network session.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "shell/cert_trust.hpp"
#include "shell/cert_withdraw.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/load_errors.hpp"

namespace vorblin::shell::gtk {

namespace {

constexpr const char* page_key = "vorblin-error-page";
constexpr const char* shell_key = "vorblin-error-page-shell";

// The certificates the user trusts, read once and written on every change.
struct CertificateTrust {
    std::optional<std::filesystem::path> file;
    std::optional<TrustStore> store;
    // The file could not be read: it is left as it is, and what the user decides now lasts
    // for this run only.
    bool unreadable = false;
};

CertificateTrust& trust_of(GtkShell& shell)
{
    if (auto* trust = shell.state().get<CertificateTrust>())
        return *trust;
    auto fresh = std::make_unique<CertificateTrust>();
    if (const auto& places = shell.sessions().places())
        fresh->file = places->data / "vertraute-zertifikate";
    (void)shell.state().manage(std::move(fresh));
    return *shell.state().get<CertificateTrust>();
}

TrustStore& store_of(GtkShell& shell)
{
    auto& trust = trust_of(shell);
    if (!trust.store) {
        trust.store.emplace();
        if (trust.file) {
            // An unreadable list trusts nothing; the user is told where it lies.
            if (auto loaded = load_trust_store(*trust.file)) {
                trust.store = std::move(*loaded);
            } else {
                trust.unreadable = true;
                (void)std::fprintf(stderr, "Vorblin: %s\n", loaded.error().c_str());
            }
        }
    }
    return *trust.store;
}

void save_store(GtkShell& shell)
{
    auto& trust = trust_of(shell);
    if (!trust.file || !trust.store || trust.unreadable)
        return;
    if (auto saved = save_trust_store(*trust.file, *trust.store); !saved)
        (void)std::fprintf(stderr, "Vorblin: %s\n", saved.error().c_str());
}

// What the view's error page offers, while the view shows it.
struct ShownPage {
    std::string secret;
    std::string address;
    std::string host;
    std::string fingerprint;
    GRef<GTlsCertificate> certificate;
    // Set while the page is on its way into the view: the next load that starts is the page.
    bool arriving = false;
    // The failing address already had its trusted certificate allowed once: a second failure
    // is not retried again.
    std::string allowed_once;
    // The address loaded once more after the network layer broke its load off; until a load
    // arrives, another such end shows the page.
    std::string loaded_again;
    // A navigation since the last committed page sent a body: its failure is never loaded again.
    bool sent_a_body = false;
    // The launcher view: where its frames were last sent. The engine names no frame for a
    // failed resource; a document of a frame is what a navigation was decided for.
    std::deque<std::string> frame_targets;
    // The page is shown in the launcher's workspace frame, not in the view's main frame.
    bool in_frame = false;
    // The frame's navigation to our document is on its way: the page rules, which keep every
    // about: page out of the launcher view, let exactly this one through.
    bool srcdoc_pending = false;
};

constexpr std::size_t remembered_frame_targets = 16;
// The launcher page's DOM is reached from a world of the shell's own, which no script of the
// page shares.
constexpr const char* shell_world = "vorblin-shell";

ShownPage& page_of(WebKitWebView* view)
{
    auto* page = static_cast<ShownPage*>(g_object_get_data(G_OBJECT(view), page_key));
    if (!page) {
        auto owned = std::make_unique<ShownPage>();
        page = owned.get();
        g_object_set_data_full(G_OBJECT(view), page_key, owned.release(),
            [](gpointer data) { std::unique_ptr<ShownPage>(static_cast<ShownPage*>(data)); });
    }
    return *page;
}

std::string host_of(const char* uri)
{
    GUriPtr parsed(uri ? g_uri_parse(uri, G_URI_FLAGS_NON_DNS, nullptr) : nullptr);
    const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
    return host ? normalise_host(host) : std::string();
}

LoadFailure failure_of(const GError* error)
{
    if (error->domain == G_RESOLVER_ERROR)
        return LoadFailure::NameNotFound;
    if (error->domain == G_TLS_ERROR)
        return LoadFailure::Certificate;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
            return LoadFailure::Unreachable;
        case G_IO_ERROR_HOST_NOT_FOUND:
            return LoadFailure::NameNotFound;
        case G_IO_ERROR_TIMED_OUT:
            return LoadFailure::TimedOut;
        case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
        case G_IO_ERROR_PARTIAL_INPUT:
        case G_IO_ERROR_MESSAGE_TOO_LARGE:
            return LoadFailure::ConnectionBroken;
        default:
            break;
        }
    }
    return LoadFailure::Other;
}

// Loads that were stopped or taken over rather than failed: no page for them.
bool not_a_failure(const GError* error)
{
    return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        || g_error_matches(
            error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)
        || g_error_matches(error, WEBKIT_MEDIA_ERROR, WEBKIT_MEDIA_ERROR_WILL_HANDLE_LOAD)
        || g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
}

std::string user_date(GDateTime* when)
{
    if (!when)
        return "unbekannt";
    auto* local = g_date_time_to_local(when);
    GCharPtr text(local ? g_date_time_format(local, "%d.%m.%Y, %H:%M Uhr") : nullptr);
    if (local)
        g_date_time_unref(local);
    return text ? text.get() : "unbekannt";
}

std::string fingerprint_of(GTlsCertificate* certificate)
{
    GByteArray* der = nullptr;
    g_object_get(certificate, "certificate", &der, nullptr);
    if (!der)
        return {};
    GCharPtr digest(g_compute_checksum_for_data(G_CHECKSUM_SHA256, der->data, der->len));
    g_byte_array_unref(der);
    return digest ? digest.get() : "";
}

CertificateFacts facts_of(GTlsCertificate* certificate, GTlsCertificateFlags errors, std::string host)
{
    CertificateFacts facts;
    facts.host = std::move(host);
    GCharPtr subject(g_tls_certificate_get_subject_name(certificate));
    GCharPtr issuer(g_tls_certificate_get_issuer_name(certificate));
    facts.subject = subject ? subject.get() : "unbekannt";
    facts.issuer = issuer ? issuer.get() : "unbekannt";
    GDateTime* from = g_tls_certificate_get_not_valid_before(certificate);
    GDateTime* until = g_tls_certificate_get_not_valid_after(certificate);
    facts.valid_from = user_date(from);
    facts.valid_until = user_date(until);
    if (from)
        g_date_time_unref(from);
    if (until)
        g_date_time_unref(until);
    facts.fingerprint = fingerprint_of(certificate);
    facts.problems = {
        .unknown_issuer = (errors & G_TLS_CERTIFICATE_UNKNOWN_CA) != 0,
        .wrong_name = (errors & G_TLS_CERTIFICATE_BAD_IDENTITY) != 0,
        .expired = (errors & G_TLS_CERTIFICATE_EXPIRED) != 0,
        .not_yet_valid = (errors & G_TLS_CERTIFICATE_NOT_ACTIVATED) != 0,
        .revoked = (errors & G_TLS_CERTIFICATE_REVOKED) != 0,
        .insecure = (errors & G_TLS_CERTIFICATE_INSECURE) != 0,
        .other = (errors & G_TLS_CERTIFICATE_GENERIC_ERROR) != 0,
    };
    return facts;
}

void show_page(GtkShell& shell, WebKitWebView* view, LoadFailure failure, const char* address,
    const std::optional<CertificateFacts>& certificate, GTlsCertificate* tls)
{
    auto& page = page_of(view);
    page.secret = new_error_page_secret();
    page.address = address ? address : "";
    page.host = certificate ? certificate->host : host_of(address);
    page.fingerprint = certificate ? certificate->fingerprint : std::string();
    page.certificate = GRef<GTlsCertificate>::retain(tls);
    page.arriving = true;
    const std::string html = error_page_html(failure, page.address, certificate, page.secret);
    // No base: the page has no origin of any server, and nothing relative to load.
    webkit_web_view_load_alternate_html(view, html.c_str(), page.address.c_str(), nullptr);
    shell.notice(Notice::ErrorPageShown);
}

// The launcher's workspace frame: our document in the frame, sandboxed to an origin of its own
// without scripts, so that it neither reaches the bridge nor is reached by the launcher's. The
// launcher page's frame-src keeps the frame itself from going to the page's links, so they
// go to the top: the sandbox lets only a click do that, and the navigation decision above
// takes it before the page rules, which would refuse it anyway.
void show_frame_page(GtkShell& shell, WebKitWebView* view, LoadFailure failure, const std::string& address)
{
    auto& page = page_of(view);
    page.secret = new_error_page_secret();
    page.address = address;
    page.host = host_of(address.c_str());
    page.fingerprint.clear();
    page.certificate.reset();
    page.in_frame = true;
    page.srcdoc_pending = true;
    const std::string html = error_page_html(failure, address, std::nullopt, page.secret, LinkTarget::Top);
    // A block of its own each time: the world keeps what a script declares at its top.
    const std::string script
        = "{ const w = document.getElementById('workspace');"
          "if (w) { w.setAttribute('sandbox', 'allow-top-navigation-by-user-activation');"
          " w.srcdoc = "
        + Json(html).dump() + "; } }";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, shell_world, nullptr, nullptr, nullptr, nullptr);
    shell.notice(Notice::ErrorPageShown);
}

void frame_resource_failed_cb(WebKitWebResource* resource, GError* error, gpointer data)
{
    auto* view = static_cast<WebKitWebView*>(data);
    auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), shell_key));
    const char* uri = webkit_web_resource_get_uri(resource);
    if (!shell || !uri || !error || not_a_failure(error))
        return;
    auto& targets = page_of(view).frame_targets;
    auto it = std::find(targets.begin(), targets.end(), uri);
    if (it == targets.end())
        return;
    targets.erase(it);
    show_frame_page(*shell, view, failure_of(error), uri);
}

void frame_resource_started_cb(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest*, gpointer)
{
    // Ends with the view, which keeps the shell for it.
    g_signal_connect_object(
        resource, "failed", G_CALLBACK(frame_resource_failed_cb), view, static_cast<GConnectFlags>(0));
}

gboolean load_failed_cb(
    WebKitWebView* view, WebKitLoadEvent, const char* failing_uri, GError* error, gpointer data)
{
    if (!error || not_a_failure(error))
        return FALSE;
    // The engine reports a stop that it was asked for as its own cancellation; GIO's comes from
    // below it, where the network layer gave the load's connection up. Now and then a load to a
    // server whose certificate the engine refuses ends so, instead of with the refusal (one
    // connection reached the server, no request): loaded once more, it meets the refusal itself.
    auto& page = page_of(view);
    const std::string address = failing_uri ? failing_uri : "";
    const bool broken_off = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (after_failed_load(broken_off, page.loaded_again == address, page.sent_a_body)
        == FailedLoadStep::LoadAgain) {
        page.loaded_again = address;
        webkit_web_view_load_uri(view, address.c_str());
        return TRUE;
    }
    show_page(*static_cast<GtkShell*>(data), view, failure_of(error), failing_uri, std::nullopt, nullptr);
    return TRUE;
}

gboolean load_failed_tls_cb(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
    GTlsCertificateFlags errors, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    auto& page = page_of(view);
    const std::string host = host_of(failing_uri);
    CertificateFacts facts = facts_of(certificate, errors, host);
    facts.verdict = host.empty() || facts.fingerprint.empty()
        ? TrustVerdict::Unknown
        : store_of(shell).verdict(host, facts.fingerprint);
    const std::string attempt = std::string(failing_uri ? failing_uri : "") + " " + facts.fingerprint;
    if (facts.verdict == TrustVerdict::Trusted && page.allowed_once != attempt) {
        // Trusted in an earlier run: this session learns it now, and the load goes again.
        page.allowed_once = attempt;
        webkit_network_session_allow_tls_certificate_for_host(
            webkit_web_view_get_network_session(view), certificate, host.c_str());
        webkit_web_view_load_uri(view, failing_uri);
        return TRUE;
    }
    if (facts.verdict == TrustVerdict::Trusted)
        facts.verdict = TrustVerdict::Unknown;  // allowed and still refused: shown as it is
    show_page(shell, view, LoadFailure::Certificate, failing_uri, facts, certificate);
    return TRUE;
}

constexpr const char* withdraw_action = "withdraw-certificate-trust";

// Marks that the menu item follows the window in front.
struct WithdrawItemWatch { };

// Gives the item of `action` in the bar's menus and their sections `label`, where it differs.
void relabel_item(GMenuModel* model, const std::string& action, const std::string& label)
{
    if (!model)
        return;
    for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
        for (const char* link : { G_MENU_LINK_SUBMENU, G_MENU_LINK_SECTION })
            if (auto* inner = g_menu_model_get_item_link(model, i, link)) {
                relabel_item(inner, action, label);
                g_object_unref(inner);
            }
        char* raw_name = nullptr;
        if (!g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &raw_name))
            continue;
        GCharPtr name(raw_name);
        char* raw_label = nullptr;
        GCharPtr current(g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &raw_label)
                ? raw_label
                : nullptr);
        if (action != name.get() || (current && label == current.get()) || !G_IS_MENU(model))
            continue;
        g_menu_remove(G_MENU(model), i);
        g_menu_insert(G_MENU(model), i, label.c_str(), action.c_str());
    }
}

// The menu item is there for the window in front only while its server's certificate is one
// the user trusts, and names its host.
void update_withdraw_item(GtkShell& shell)
{
    auto* action = g_action_map_lookup_action(G_ACTION_MAP(shell.application()), withdraw_action);
    if (!G_IS_SIMPLE_ACTION(action))
        return;
    auto* entry = shell.find_by_window(gtk_application_get_active_window(shell.application()));
    const char* uri = entry && entry->view ? webkit_web_view_get_uri(entry->view) : nullptr;
    const bool showing_page = entry && entry->view && !page_of(entry->view).secret.empty();
    const auto offer = withdraw_offer(showing_page ? TrustStore() : store_of(shell), uri ? uri : "");
    g_simple_action_set_enabled(G_SIMPLE_ACTION(action), offer.available);
    relabel_item(shell.menubar(), "app." + std::string(withdraw_action), offer.label);
}

// The engine keeps what it was once allowed for the rest of the run; the user's trust is what
// counts. A page that arrived over a certificate the engine does not accept by itself, that
// the user no longer trusts, is replaced by the certificate page before it is used.
void check_committed_certificate(GtkShell& shell, WebKitWebView* view)
{
    GTlsCertificate* certificate = nullptr;
    GTlsCertificateFlags errors = static_cast<GTlsCertificateFlags>(0);
    if (!webkit_web_view_get_tls_info(view, &certificate, &errors) || !certificate)
        return;
    const char* uri = webkit_web_view_get_uri(view);
    const std::string host = host_of(uri);
    CertificateFacts facts = facts_of(certificate, errors, host);
    if (may_stay(store_of(shell), host, facts.fingerprint, errors != 0))
        return;
    facts.verdict = host.empty() || facts.fingerprint.empty()
        ? TrustVerdict::Unknown
        : store_of(shell).verdict(host, facts.fingerprint);
    webkit_web_view_stop_loading(view);
    const std::string address = uri ? uri : "";
    show_page(shell, view, LoadFailure::Certificate, address.c_str(), facts, certificate);
}

void load_changed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        page_of(view).loaded_again.clear();
        page_of(view).sent_a_body = false;
    }
    if (event == WEBKIT_LOAD_COMMITTED && page_of(view).secret.empty())
        check_committed_certificate(shell, view);
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
        update_withdraw_item(shell);
    if (event != WEBKIT_LOAD_STARTED)
        return;
    auto& page = page_of(view);
    if (page.arriving) {
        page.arriving = false;
        return;
    }
    // Anything else in the view ends the page and what it offered.
    page.secret.clear();
    page.certificate.reset();
}

// What the launcher's "Verbindungs-Einstellungen" button does, in the main window.
void open_settings(GtkShell& shell)
{
    for (const auto& blueprint : shell.config().windows) {
        auto* entry = blueprint.launcher ? shell.find(blueprint.label) : nullptr;
        if (!entry)
            continue;
        gtk_window_present(entry->window);
        // The button itself: disabled while the page is busy, it then does nothing, as a click would.
        webkit_web_view_evaluate_javascript(entry->view, "document.getElementById('open-settings')?.click();",
            -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
    }
}

void act(GtkShell& shell, WebKitWebView* view, ErrorAction action)
{
    auto& page = page_of(view);
    const std::string address = page.address;
    const std::string host = page.host;
    switch (action) {
    case ErrorAction::Settings:
        open_settings(shell);
        return;
    case ErrorAction::Trust:
        if (!page.certificate || !store_of(shell).trust(host, page.fingerprint))
            return;
        save_store(shell);
        webkit_network_session_allow_tls_certificate_for_host(
            webkit_web_view_get_network_session(view), page.certificate.get(), host.c_str());
        break;
    case ErrorAction::Withdraw:
        if (store_of(shell).withdraw(host))
            save_store(shell);
        update_withdraw_item(shell);
        break;
    case ErrorAction::Retry:
        break;
    }
    page.secret.clear();
    page.allowed_once.clear();
    if (page.in_frame) {
        // Unsandboxed first, so that the server's page loads as it always does.
        page.in_frame = false;
        const std::string script = "{ const w = document.getElementById('workspace');"
                                   "if (w) { w.removeAttribute('sandbox'); w.src = "
            + Json(address).dump() + "; w.removeAttribute('srcdoc'); } }";
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, shell_world, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    if (auto* entry = shell.find_by_view(view))
        shell.load(*entry, address);
    else
        webkit_web_view_load_uri(view, address.c_str());
}

gboolean decide_policy_cb(
    WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string prefix = std::string(error_action_scheme) + ":";
    if (!target)
        return FALSE;
    if (!g_str_has_prefix(target, prefix.c_str())) {
        // Connected before the link and page rules, so every navigation of the view passes here;
        // which frame it is for is not told, so any post counts until the next page commits.
        const char* method = webkit_uri_request_get_http_method(webkit_navigation_action_get_request(action));
        if (method && g_ascii_strcasecmp(method, "GET") != 0 && g_ascii_strcasecmp(method, "HEAD") != 0)
            page_of(view).sent_a_body = true;
        if (g_object_get_data(G_OBJECT(view), shell_key)) {
            auto& page = page_of(view);
            if (page.srcdoc_pending && g_str_equal(target, "about:srcdoc")) {
                page.srcdoc_pending = false;
                webkit_policy_decision_use(decision);
                return TRUE;
            }
            // The launcher view: any other navigation ends the page in its frame.
            if (page.in_frame)
                page.secret.clear();
            page.frame_targets.emplace_back(target);
            if (page.frame_targets.size() > remembered_frame_targets)
                page.frame_targets.pop_front();
        }
        return FALSE;
    }
    // Nobody else ever goes there; the page's own links act only with the user's click on the
    // page that the view shows now.
    webkit_policy_decision_ignore(decision);
    auto& page = page_of(view);
    const auto asked = page.secret.empty() ? std::nullopt : error_action_from(target, page.secret);
    if (asked && webkit_navigation_action_is_user_gesture(action))
        act(*static_cast<GtkShell*>(data), view, *asked);
    else
        static_cast<GtkShell*>(data)->notice(Notice::IgnoredNavigation);
    return TRUE;
}

}  // namespace

void withdraw_certificate_trust(GtkShell& shell, GtkWindow* window)
{
    auto* entry = shell.find_by_window(window);
    if (!entry || !entry->view || !page_of(entry->view).secret.empty())
        return;
    const char* uri = webkit_web_view_get_uri(entry->view);
    const std::string address = uri ? uri : "";
    const auto offer = withdraw_offer(store_of(shell), address);
    if (!offer.available || !store_of(shell).withdraw(offer.host))
        return;
    save_store(shell);
    page_of(entry->view).allowed_once.clear();
    update_withdraw_item(shell);
    // Loaded again at once: the certificate the engine still lets through meets the check
    // above and the window shows the certificate page, with the offer to trust it again.
    shell.load(*entry, address);
}

void guard_failed_loads(GtkShell& shell, WebKitWebView* view, const WindowSpec& blueprint)
{
    if (!shell.state().get<WithdrawItemWatch>()) {
        (void)shell.state().manage(std::make_unique<WithdrawItemWatch>());
        g_signal_connect(shell.application(), "notify::active-window",
            G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                update_withdraw_item(*static_cast<GtkShell*>(data));
            }),
            &shell);
        update_withdraw_item(shell);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy_cb), &shell);
    if (blueprint.launcher) {
        // The launcher's own failed loads stay with the page rules; its frame's come here.
        g_object_set_data(G_OBJECT(view), shell_key, &shell);
        g_signal_connect(view, "resource-load-started", G_CALLBACK(frame_resource_started_cb), nullptr);
        return;
    }
    g_signal_connect(view, "load-failed", G_CALLBACK(load_failed_cb), &shell);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(load_failed_tls_cb), &shell);
    g_signal_connect(view, "load-changed", G_CALLBACK(load_changed_cb), &shell);
}

}  // namespace vorblin::shell::gtk
