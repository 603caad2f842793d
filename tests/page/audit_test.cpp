// An accessibility audit of every view of the launcher page with axe-core, run inside the real web
// view. The only findings allowed are the contrast of the page's own colours where they fall short
// of 4.5:1; the test names each of them with its measured ratio.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support.hpp"

namespace vorblin::page_test {
namespace {

using test::HttpFixture;

std::string axe_source()
{
    std::ifstream in(VORBLIN_AXE_SOURCE, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

HttpFixture::Response health(int status)
{
    HttpFixture::Response response;
    response.status = status;
    response.content_type = "text/plain";
    response.headers = { { "Access-Control-Allow-Origin", "vorblin://localhost" } };
    return response;
}

// A finding: the rule and the element (axe's selector), and for contrast the measured ratio.
struct Finding {
    std::string rule;
    std::string element;
    std::string detail;
};

// The engine goes into every frame as a user script of the test, which the page's content-security
// policy does not govern; the frames talk to each other across their origins (the launcher page and
// the local interface), so that rules about the whole document see the framed interface too.
std::string engine_script(const std::string& source)
{
    return source + "\n;window.axe.configure({allowedOrigins: ['<unsafe_all_origins>']});";
}

// Runs the audit on the page as it is now.
std::vector<Finding> audit(PageApp& page)
{
    auto result = page.js(
        "const found = await window.axe.run(document, {resultTypes: ['violations']});"
        "return found.violations.flatMap((rule) => rule.nodes.map((node) => {"
        "  const data = node.any.concat(node.all, node.none).map((check) => check.data).find((d) => d && "
        "d.contrastRatio);"
        "  return {rule: rule.id, element: node.target.join(' '),"
        "          detail: data ? data.fgColor + ' on ' + data.bgColor + ': ' + data.contrastRatio + ':1'"
        "                       : node.failureSummary};"
        "}));");
    std::vector<Finding> findings;
    if (!result.is_array()) {
        ADD_FAILURE() << "the audit did not run: " << result.dump();
        return findings;
    }
    for (const auto& item : result)
        findings.push_back({ item["rule"], item["element"], item["detail"] });
    return findings;
}

TEST(Audit, EveryViewHasNoFindingsBeyondTheContrastOfThePageColours)
{
    const std::string engine = axe_source();
    ASSERT_FALSE(engine.empty()) << "axe-core is missing at " VORBLIN_AXE_SOURCE
                                    " (scripts/test installs it)";

    HttpFixture local;
    std::atomic<bool> ready { false };
    local.handle("/healthz", [&](const HttpFixture::Request&) { return health(ready ? 200 : 503); });
    local.page("/",
        "<!DOCTYPE html><html lang=\"de\"><title>Finanzen</title><main><h1>Finanzen</h1></main>"
        "<script>parent.postMessage('loaded', '*');</script>");
    const std::string url = "http://127.0.0.1:" + std::to_string(local.port());

    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({ .password_saved = true }));
    backend->answer("test", Json::object());
    PageApp page(backend, PageApp::default_config(), { engine_script(engine) });

    struct View {
        std::string name;
        std::function<void(PageApp&)> reach;  // brings the page into the view, from the one before
        std::string shown;                    // the view of the four that is visible then
        std::string message = "";             // the message line then, for the message views
    };
    const std::vector<View> views = {
        { "setup, Auf diesem Computer", [](PageApp& p) { p.choose("sqlite"); }, "setup" },
        { "setup, Vorblin-Server", [](PageApp& p) { p.choose("server"); }, "setup" },
        { "setup, Externe Datenbank with a stored password", [](PageApp& p) { p.choose("mysql"); }, "setup" },
        { "message: refused form",
            [](PageApp& p) {
                p.type("host", "");
                p.click("test");
            },
            "setup", "Bitte „Server“ ausfüllen." },
        { "message: check succeeded",
            [](PageApp& p) {
                p.choose("sqlite");
                p.click("test");
                p.wait_idle();
            },
            "setup", "Verbindung erfolgreich." },
        { "message: check failed",
            [&](PageApp& p) {
                backend->answer("test", std::unexpected(std::string("Datenbank nicht erreichbar")));
                p.click("test");
                p.wait_idle();
            },
            "setup", "Datenbank nicht erreichbar" },
        { "message: in progress", [](PageApp& p) { p.js("message('Verbindung wird geprüft …');"); }, "setup",
            "Verbindung wird geprüft …" },
        { "loading",
            [&](PageApp& p) {
                backend->answer("save", Json::object());
                backend->answer("start", local_start(url));
                p.save();
                p.wait_for("!document.getElementById('loading').hidden");
            },
            "loading" },
        { "message: time-out",
            [](PageApp& p) {
                p.jump(46s);
                p.wait_idle();
            },
            "setup",
            "Error: Backend startet nicht. Bitte Verbindung und backend.log im Datenverzeichnis prüfen." },
        { "workspace",
            [&](PageApp& p) {
                ready = true;
                // The framed interface says when it has loaded.
                p.js("window.interfaceLoaded = false;"
                     "addEventListener('message', (e) => { if (e.data === 'loaded') window.interfaceLoaded = "
                     "true; });");
                p.save();
                p.wait_idle();
                p.wait_for("window.interfaceLoaded");
            },
            "workspace" },
        { "settings reopened with Abbrechen",
            [](PageApp& p) {
                p.click("open-settings");
                p.wait_for("!document.getElementById('setup').hidden");
            },
            "setup" },
        { "server status",
            [&](PageApp& p) {
                backend->answer("start", remote_start("https://vorblin.example.de/"));
                p.choose("server");
                p.type("server_url", "https://vorblin.example.de/");
                p.save();
                p.wait_idle();
            },
            "server-status" },
    };

    // The page's own colours that stay although they fall short of 4.5:1, by rule and element:
    // "Desktop · Vorschau" in the header (#73808d on white), the intro's second paragraph (#657383 on
    // #f4f6f8) and the subtitle of the selected card (#6b7784 on #fffaf0), one of the three.
    const std::set<std::pair<std::string, std::string>> allowed = {
        { "color-contrast", "strong > small" },
        { "color-contrast", "section > p:nth-child(3)" },
        { "color-contrast", "#kind-sqlite-note" },
        { "color-contrast", "#kind-server-note" },
        { "color-contrast", "#kind-mysql-note" },
    };

    std::set<std::pair<std::string, std::string>> seen;
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        for (const auto& view : views) {
            SCOPED_TRACE(view.name);
            view.reach(page);
            ASSERT_EQ(page.visible_views(), std::vector<std::string> { view.shown });
            EXPECT_EQ(page.text("message"), view.shown == "setup" ? view.message : page.text("message"));
            for (const auto& finding : audit(page)) {
                std::printf("%s | %s | %s | %s\n", view.name.c_str(), finding.rule.c_str(),
                    finding.element.c_str(), finding.detail.c_str());
                EXPECT_TRUE(allowed.contains({ finding.rule, finding.element }))
                    << finding.rule << " at " << finding.element << ": " << finding.detail;
                seen.insert({ finding.rule, finding.element });
            }
        }
    });
    // The list above names no colour that has stopped falling short.
    EXPECT_EQ(seen, allowed);
}

}  // namespace
}  // namespace vorblin::page_test
