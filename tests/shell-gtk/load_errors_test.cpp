// Failed loads in the server window end on the shell's own German page, with a real server on
// loopback: one that is not there and comes back, and one over TLS with certificates made by
// openssl at test time, which only the user's choice trusts and which stays trusted across starts.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <signal.h>

#include "fixture.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"
#include "shell/fd.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vorblin::test {
namespace {

namespace testing = shell::gtk::testing;
using shell::Json;

constexpr auto patience = std::chrono::seconds(90);

// A self-signed certificate for 127.0.0.1 and localhost; returns its SHA-256 fingerprint as
// openssl writes it ("AB:CD:...").
std::string make_certificate(const std::filesystem::path& dir, const std::string& name,
    const std::string& names = "DNS:localhost,IP:127.0.0.1")
{
    const auto cert = (dir / (name + ".pem")).string();
    const auto key = (dir / (name + ".key")).string();
    auto made = vorblin::testing::run("/usr/bin/openssl",
        { "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            key, "-out", cert, "-days", "2", "-subj", "/CN=" + name + "/O=Eigener Server", "-addext",
            "subjectAltName=" + names });
    EXPECT_EQ(made.status, 0) << made.err;
    auto print = vorblin::testing::run(
        "/usr/bin/openssl", { "x509", "-in", cert, "-noout", "-fingerprint", "-sha256" });
    auto equals = print.out.find('=');
    EXPECT_NE(equals, std::string::npos) << print.out;
    std::string fingerprint = print.out.substr(equals + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return fingerprint;
}

// The page server of tls_server.py: over TLS with `name`'s certificate, or plain without one.
struct PageServer {
    vorblin::testing::ChildProcess child;
    int port = 0;

    static PageServer start(const std::filesystem::path& dir, const std::optional<std::string>& name,
        int port, const std::string& title)
    {
        PageServer server;
        vorblin::testing::ChildProcess::Options options;
        options.talk = true;
        const std::string cert = name ? (dir / (*name + ".pem")).string() : "-";
        const std::string key = name ? (dir / (*name + ".key")).string() : "-";
        auto child = vorblin::testing::ChildProcess::start(
            "/usr/bin/python3", { VORBLIN_TLS_SERVER, cert, key, std::to_string(port), title }, options);
        EXPECT_TRUE(child.has_value());
        if (!child)
            return server;
        server.child = std::move(*child);
        const std::string line = server.child.read_line(std::chrono::seconds(60));
        server.port = line.empty() ? 0 : std::stoi(line);
        EXPECT_GT(server.port, 0) << server.child.output();
        return server;
    }
    void stop()
    {
        child.signal(SIGKILL);
        (void)child.wait();
    }
};

// A loopback port that refuses every connection and that nobody else can take until `release`:
// bound, never listening. A port freed by a stopped server could be taken by any other test's
// server in between, and the page would then load that server instead of failing.
struct RefusingPort {
    shell::UniqueFd socket;
    int port = 0;

    RefusingPort()
    {
        socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_GE(socket.get(), 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
    }
    // Frees the port for a server that is to take it.
    void release() { socket.reset(); }
};

std::string text_of(GuiApp& gui, std::string_view label, std::string_view selector)
{
    auto value = gui.eval(label,
        "const e = document.querySelector(" + Json(selector).dump() + "); return e ? e.textContent : null;");
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Fails with what the page showed last, so that a wait that ran out says where the page stood.
::testing::AssertionResult shows_title(GuiApp& gui, std::string_view label, const std::string& title)
{
    std::string seen = "no answer";
    const bool shown = gui.wait_until(
        [&] {
            if (testing::is_loading(gui.app(), label)) {
                seen = "still loading " + testing::uri(gui.app(), label);
                return false;
            }
            auto value = gui.eval(label, "return document.title;");
            seen = value ? value->dump() + " at " + testing::uri(gui.app(), label) : "no answer";
            return value && *value == title;
        },
        patience);
    if (shown)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the page's title: " << seen;
}

// Clicks the page's link to `action` (retry "erneut", "einstellungen", "vertrauen", "entziehen").
void click(GuiApp& gui, std::string_view label, std::string_view action)
{
    EXPECT_EQ(eval_ok(gui, label,
                  "const a = document.querySelector('a[href^=\"vorblin-fehler:" + std::string(action)
                      + "/\"]'); if (!a) return false; a.click(); return true;"),
        true)
        << action;
}

bool offers(GuiApp& gui, std::string_view label, std::string_view action)
{
    return eval_ok(gui, label,
               "return !!document.querySelector('a[href^=\"vorblin-fehler:" + std::string(action) + "/\"]');")
        == true;
}

// A launcher page whose "Verbindungs-Einstellungen" button says that it was clicked.
struct LauncherWithSettings {
    AssetTable assets;
    shell::Config config;

    explicit LauncherWithSettings(const shell::Config& base) : config(base)
    {
        assets
            .add("/index.html", "text/html",
                "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vorblin</title>"
                "<script src=\"settings.js\" defer></script></head>"
                "<body><button id=\"open-settings\">Verbindungs-Einstellungen</button>"
                "<iframe id=\"workspace\" title=\"Arbeitsbereich\"></iframe></body></html>")
            .add("/settings.js", "text/javascript",
                "document.getElementById('open-settings').addEventListener('click', () => {"
                "  document.title = 'Einstellungen'; });\n");
        config.assets = assets.assets();
        config.policy.document_hashes.clear();
    }
};

TEST(LoadErrors, RefusedConnectionShowsTheGermanPageAndRetryLoadsTheServerThatCameBack)
{
    ShellFixture fixture;
    LauncherWithSettings launcher(fixture.config);
    auto dir = scratch_dir("refused");
    // A port that nobody listens on, and that the server takes later.
    RefusingPort gone;
    const int port = gone.port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    GuiApp gui(launcher.config, fixture.hooks());
    PageServer back;
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& shown = testing::counters(gui.app()).error_pages_shown;
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", url, "Server")));
        ASSERT_TRUE(gui.wait_until([&] { return shown.load() > 0; }, patience));
        ASSERT_TRUE(shows_title(gui, "server", "Server nicht erreichbar"));
        EXPECT_EQ(text_of(gui, "server", "#address"), url);
        EXPECT_NE(text_of(gui, "server", "#explanation").find(url), std::string::npos);
        const std::string all = text_of(gui, "server", "body");
        EXPECT_EQ(all.find("Could not"), std::string::npos) << all;
        EXPECT_EQ(all.find("refused"), std::string::npos) << all;
        EXPECT_NE(all.find("Erneut versuchen"), std::string::npos) << all;
        EXPECT_FALSE(offers(gui, "server", "vertrauen"));
        // The page is the shell's own: no script of its own, and it cannot load anything.
        EXPECT_EQ(eval_ok(gui, "server", "return document.scripts.length;"), 0);
        // No server's origin either: the view names the address, the document is nobody's.
        EXPECT_EQ(
            eval_ok(gui, "server", "return [window.origin, document.URL];"), Json({ "null", "about:blank" }));
        EXPECT_EQ(testing::uri(gui.app(), "server"), url);

        // The way to the settings is the launcher's own button, in the main window.
        click(gui, "server", "einstellungen");
        EXPECT_TRUE(shows_title(gui, "main", "Einstellungen"));

        // A link to the page's actions without its secret, as another page would make it, does nothing.
        const auto ignored = testing::counters(gui.app()).ignored_navigations.load();
        eval_ok(gui, "server", "location.href = 'vorblin-fehler:erneut/0000'; return 1;");
        ASSERT_TRUE(gui.wait_until(
            [&] { return testing::counters(gui.app()).ignored_navigations.load() > ignored; }, patience));
        EXPECT_EQ(eval_ok(gui, "server", "return document.title;"), "Server nicht erreichbar");

        gone.release();
        back = PageServer::start(dir, std::nullopt, port, "Wieder da");
        click(gui, "server", "erneut");
        EXPECT_TRUE(shows_title(gui, "server", "Wieder da"));
        EXPECT_EQ(testing::uri(gui.app(), "server"), url);
    });
    EXPECT_EQ(status, 0);
}

TEST(LoadErrors, OnlyTheUsersChoiceTrustsACertificateAndAChangedOneIsRefused)
{
    ShellFixture fixture;
    auto dir = scratch_dir("tls");
    const std::string first = make_certificate(dir, "erstes");
    const std::string second = make_certificate(dir, "zweites");
    ASSERT_NE(first, second);
    auto server = PageServer::start(dir, "erstes", 0, "Eigener Server");
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
    testing::Options options;
    options.web_data_dir = scratch_dir("tls-webdata");
    const auto store = *options.web_data_dir / "data" / "vertraute-zertifikate";

    {
        GuiApp gui(fixture.config, fixture.hooks(), options);
        int status = gui.run([&](GuiApp& gui) {
            ASSERT_TRUE(gui.wait_loaded("main"));
            ASSERT_TRUE(gui.app().windows().create(window_spec("server", url, "Server")));
            ASSERT_TRUE(shows_title(gui, "server", "Zertifikat nicht vertrauenswürdig"));
            EXPECT_EQ(text_of(gui, "server", "#fingerprint"), first);
            const std::string all = text_of(gui, "server", "body");
            for (const char* shown : { "127.0.0.1", "Aussteller", "erstes", "Eigener Server", "Gültig",
                     "keiner bekannten Zertifizierungsstelle", "Angreifer",
                     "Diesem Zertifikat für 127.0.0.1 vertrauen" })
                EXPECT_NE(all.find(shown), std::string::npos) << shown << " in " << all;
            EXPECT_EQ(all.find("TLS certificate"), std::string::npos) << all;
            EXPECT_FALSE(std::filesystem::exists(store));

            click(gui, "server", "vertrauen");
            EXPECT_TRUE(shows_title(gui, "server", "Eigener Server"));
            EXPECT_EQ(testing::uri(gui.app(), "server"), url);

            // The server's page cannot withdraw it, nor act for any page.
            eval_ok(gui, "server", "location.href = 'vorblin-fehler:entziehen/x'; return 1;");
            EXPECT_TRUE(shows_title(gui, "server", "Eigener Server"));
        });
        EXPECT_EQ(status, 0);
    }
    struct stat st { };
    ASSERT_EQ(::stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string kept = vorblin::testing::read_file(store);
    EXPECT_NE(kept.find("127.0.0.1 "), std::string::npos) << kept;

    // Another start: still trusted, no page in between.
    {
        GuiApp gui(fixture.config, fixture.hooks(), options);
        int status = gui.run([&](GuiApp& gui) {
            ASSERT_TRUE(gui.wait_loaded("main"));
            ASSERT_TRUE(gui.app().windows().create(window_spec("server", url, "Server")));
            EXPECT_TRUE(shows_title(gui, "server", "Eigener Server"));
            EXPECT_EQ(testing::counters(gui.app()).error_pages_shown.load(), 0u);

            // The same address with another certificate: refused, and said so.
            const int port = server.port;
            server.stop();
            server = PageServer::start(dir, "zweites", port, "Fremder Server");
            EXPECT_TRUE(gui.app().windows().navigate("server", url));
            ASSERT_TRUE(shows_title(gui, "server", "Das Zertifikat des Servers hat sich geändert"));
            EXPECT_EQ(text_of(gui, "server", "#fingerprint"), second);
            EXPECT_FALSE(offers(gui, "server", "vertrauen"));

            // Withdrawn: the new certificate is a stranger again, for the user to decide on.
            click(gui, "server", "entziehen");
            ASSERT_TRUE(shows_title(gui, "server", "Zertifikat nicht vertrauenswürdig"));
            EXPECT_EQ(text_of(gui, "server", "#fingerprint"), second);
            EXPECT_TRUE(offers(gui, "server", "vertrauen"));

            // A certificate for another name: the same page, with that reason.
            const std::string other = make_certificate(dir, "anderer", "DNS:anderer.example");
            auto elsewhere = PageServer::start(dir, "anderer", 0, "Anderer Name");
            const std::string named = "https://localhost:" + std::to_string(elsewhere.port) + "/";
            EXPECT_TRUE(gui.app().windows().navigate("server", named));
            ASSERT_TRUE(shows_title(gui, "server", "Zertifikat nicht vertrauenswürdig"));
            EXPECT_EQ(text_of(gui, "server", "#fingerprint"), other);
            EXPECT_NE(
                text_of(gui, "server", "#reasons").find("nicht für den Namen „localhost“"), std::string::npos)
                << text_of(gui, "server", "#reasons");
            EXPECT_TRUE(offers(gui, "server", "vertrauen"));
        });
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(vorblin::testing::read_file(store).find("127.0.0.1 "), std::string::npos);
}

bool withdraw_enabled()
{
    return g_action_group_get_action_enabled(
        G_ACTION_GROUP(g_application_get_default()), "withdraw-certificate-trust");
}

TEST(LoadErrors, TheMenuWithdrawsTheTrustInACertificateThatStillWorksAtOnce)
{
    ShellFixture fixture;
    auto dir = scratch_dir("withdraw");
    const std::string fingerprint = make_certificate(dir, "eigenes");
    auto server = PageServer::start(dir, "eigenes", 0, "Eigener Server");
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/";
    testing::Options options;
    options.web_data_dir = scratch_dir("withdraw-webdata");
    const auto store = *options.web_data_dir / "data" / "vertraute-zertifikate";

    GuiApp gui(fixture.config, fixture.hooks(), options);
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        // Nothing trusted: nothing to withdraw.
        EXPECT_FALSE(withdraw_enabled());
        EXPECT_EQ(testing::menu_label(gui.app(), "withdraw-certificate-trust"),
            "Vertrauen in ein Zertifikat entziehen");
        ASSERT_TRUE(gui.app().windows().create(window_spec("server", url, "Server")));
        ASSERT_TRUE(shows_title(gui, "server", "Zertifikat nicht vertrauenswürdig"));
        EXPECT_FALSE(withdraw_enabled());
        click(gui, "server", "vertrauen");
        ASSERT_TRUE(shows_title(gui, "server", "Eigener Server"));
        ASSERT_TRUE(gui.wait_until(withdraw_enabled, patience));
        EXPECT_NE(vorblin::testing::read_file(store).find("127.0.0.1 "), std::string::npos);
        EXPECT_EQ(testing::menu_label(gui.app(), "withdraw-certificate-trust"),
            "Vertrauen in das Zertifikat von 127.0.0.1 entziehen");

        // Withdrawn from the menu while the page works: the engine still lets the certificate
        // through for this run, the window shows the certificate page again at once.
        const auto shown = testing::counters(gui.app()).error_pages_shown.load();
        ASSERT_TRUE(testing::activate_action(gui.app(), "withdraw-certificate-trust"));
        ASSERT_TRUE(gui.wait_until(
            [&] { return testing::counters(gui.app()).error_pages_shown.load() > shown; }, patience));
        ASSERT_TRUE(shows_title(gui, "server", "Zertifikat nicht vertrauenswürdig"));
        EXPECT_EQ(text_of(gui, "server", "#fingerprint"), fingerprint);
        EXPECT_TRUE(offers(gui, "server", "vertrauen"));
        EXPECT_EQ(testing::uri(gui.app(), "server"), url);
        EXPECT_FALSE(withdraw_enabled());
        EXPECT_EQ(vorblin::testing::read_file(store).find("127.0.0.1 "), std::string::npos);
        EXPECT_EQ(testing::menu_label(gui.app(), "withdraw-certificate-trust"),
            "Vertrauen in ein Zertifikat entziehen");
        struct stat st { };
        ASSERT_EQ(::stat(store.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // Another visit in the same run is refused too, until the user trusts it again.
        EXPECT_TRUE(gui.app().windows().navigate("server", url));
        ASSERT_TRUE(shows_title(gui, "server", "Zertifikat nicht vertrauenswürdig"));
        click(gui, "server", "vertrauen");
        ASSERT_TRUE(shows_title(gui, "server", "Eigener Server"));
        EXPECT_TRUE(gui.wait_until(withdraw_enabled, patience));
    });
    EXPECT_EQ(status, 0);
}

TEST(LoadErrors, TheWorkspaceFrameShowsThePageOnItsOwnAndRetryLoadsTheServer)
{
    ShellFixture fixture;
    LauncherWithSettings launcher(fixture.config);
    auto dir = scratch_dir("frame");
    RefusingPort gone;
    const int port = gone.port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

    GuiApp gui(launcher.config, fixture.hooks());
    PageServer back;
    int status = gui.run([&](GuiApp& gui) {
        ASSERT_TRUE(gui.wait_loaded("main"));
        auto& shown = testing::counters(gui.app()).error_pages_shown;
        eval_ok(
            gui, "main", "document.getElementById('workspace').src = " + Json(url).dump() + "; return 1;");
        ASSERT_TRUE(gui.wait_until([&] { return shown.load() > 0; }, patience));
        // An origin of its own without scripts: the launcher page cannot reach into it, nor it out.
        ASSERT_TRUE(gui.wait_until(
            [&] {
                auto own = gui.eval(
                    "main", "return document.getElementById('workspace').contentDocument === null;");
                return own && *own == true;
            },
            patience));
        const auto frame = eval_ok(gui, "main",
            "const w = document.getElementById('workspace');"
            "return {sandbox: w.getAttribute('sandbox'), page: w.srcdoc};");
        EXPECT_EQ(frame["sandbox"], "allow-top-navigation-by-user-activation");
        const std::string page = frame["page"].get<std::string>();
        EXPECT_NE(page.find("Server nicht erreichbar"), std::string::npos) << page;
        EXPECT_NE(page.find(url), std::string::npos) << page;
        EXPECT_NE(page.find("Erneut versuchen"), std::string::npos) << page;
        ASSERT_TRUE(gui.snapshot("main", "workspace-error-page").has_value());

        gone.release();
        back = PageServer::start(dir, std::nullopt, port, "Wieder da");
        // The frame's link goes to the top of the view, as the sandbox lets only a click do; the
        // launcher page follows it here with the gesture of the test's call.
        eval_ok(gui, "main",
            "const w = document.getElementById('workspace');"
            "window.loads = 0; w.addEventListener('load', () => { window.loads++; });"
            "location.href = w.srcdoc.match(/href=\"(vorblin-fehler:erneut\\/[0-9a-f]+)\" "
            "target=\"_top\"/)[1];"
            "return 1;");
        ASSERT_TRUE(gui.wait_until(
            [&] {
                auto done = gui.eval("main",
                    "const w = document.getElementById('workspace');"
                    "return window.loads > 0 && !w.hasAttribute('sandbox') && !w.hasAttribute('srcdoc')"
                    "  && w.contentDocument === null;");
                return done && *done == true;
            },
            patience));
        EXPECT_EQ(eval_ok(gui, "main", "return document.getElementById('workspace').src;"), url);
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vorblin::test
