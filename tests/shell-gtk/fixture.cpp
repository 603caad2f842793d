/*
 * Sets up what the shell window tests share: a small set of pages and scripts, a configuration
 * with its content policy, and a command handler with predictable answers. The constructor fills
 * the asset table first and hands it to the configuration last. hooks() returns a handler that
 * works on the fixture itself, and the probe page served here calls one of its commands.
 */
#include "fixture.hpp"

#include "config/config.hpp"

#include <glib.h>

#include <stdexcept>

namespace vorblin::test {

namespace {

// A 4x2 RGBA PNG: binary content with NUL and high bytes, which the page loads as an image.
std::string pixel_png()
{
    // The data holds NUL bytes, so the length must be given: a string built from the pointer alone
    // would end after eight bytes. sizeof also counts the NUL that ends the literal, hence the
    // minus one.
    static const char bytes[]
        = "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x02"
          "\x08\x06\x00\x00\x00\x7f\xa8\x7d\x63\x00\x00\x00\x29\x49\x44\x41\x54\x78\xda\x63\x60\xf8\xcf\xf0"
          "\xdf\xed\x2c\xc3\xff\x9e\xd9\x0c\xff\x2f\x65\x02\x79\x9c\x40\x01\xff\xb3\x51\xff\xa7\xce\xde\xf2"
          "\xff\x76\x26\xdf\x7f\x00\x20\xf9\x12\x21\x2d\x36\x41\xe9\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42"
          "\x60\x82";
    return std::string(bytes, sizeof bytes - 1);
}

}  // namespace

ShellFixture::ShellFixture()
{
    // index.html carries two inline scripts. Only hashed_script gets a hash below; the one that
    // sets dataset.inline has none, so the page can show whether the policy tells them apart.
    // app.js records each violation for the tests to read.
    assets
        .add("/index.html", "text/html",
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vorblin</title>"
            "<link rel=\"stylesheet\" href=\"style.css\"><script src=\"app.js\"></script></head>"
            "<body><h1>Vorblin – Test</h1><img src=\"pixel.png\" alt=\"\">"
            "<script>document.documentElement.dataset.inline = 'ran';</script>"
            "<script>"
                + std::string(hashed_script) + "</script></body></html>")
        .add("/app.js", "text/javascript",
            "document.documentElement.dataset.external = 'ran';\n"
            "window.violations = [];\n"
            "document.addEventListener('securitypolicyviolation', e =>\n"
            "  window.violations.push({directive: e.effectiveDirective, policy: e.originalPolicy}));\n")
        .add("/style.css", "text/css", "body { background: #f4f1ea; color: #222; font: 16px sans-serif; }\n")
        .add("/pixel.png", "image/png", pixel_png())
        .add("/probe.html", "text/html",
            "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script "
            "src=\"probe.js\"></script>"
            "</body></html>")
        .add("/probe.js", "text/javascript",
            "top.postMessage({probe: 'ran'}, '*');\n"
            "vorblin.invoke('probe', {}).then(\n"
            "  v => top.postMessage({probe: 'resolved'}, '*'),\n"
            "  e => top.postMessage({probe: e}, '*'));\n");

    config.identity = { "Vorblin", "0.1.0", "test.example.vorblin.desktop" };
    // The real window table, so that the window tests see the main window as it ships.
    config.windows = config::shell_config().windows;
    // As the real policy, with 'self' in connect-src so that the tests can read the assets.
    config.policy.directives = {
        { "default-src", { "'self'" } },
        { "script-src", { "'self'" } },
        { "style-src", { "'self'" } },
        { "connect-src", { "'self'", "ipc://localhost", "http://127.0.0.1:*" } },
        { "frame-src", { "http://127.0.0.1:*", "blob:", "data:" } },
        { "img-src", { "'self'", "data:" } },
    };
    // This hash matches none of the scripts served here, which keeps the general list
    // distinguishable from the list for a single document.
    config.policy.script_hashes = { sha256_source("/* the script hash list of every document */") };
    // The hash covers the exact text between the script tags, so the page must embed hashed_script
    // without added spaces or line breaks.
    config.policy.document_hashes["/index.html"] = { sha256_source(hashed_script) };
    config.assets = assets.assets();
}

// The handler captures this, so the fixture must outlive the shell that uses the hooks.
shell::Hooks ShellFixture::hooks()
{
    shell::Hooks hooks;
    hooks.commands = [this](shell::App& app, shell::CommandCall& call) {
        // Counted before the name is looked at, so commands that end in a throw or in false count
        // too.
        ++handled;
        if (call.name == "echo") {
            call.reply->resolve({ { "args", call.args }, { "window", call.window_label } });
            return true;
        }
        // The umlauts and quotation marks show whether an error text reaches the page with its
        // UTF-8 intact.
        if (call.name == "fail") {
            call.reply->reject("Das ging schief: Größe „ungültig“");
            return true;
        }
        if (call.name == "later") {
            // Answered from a worker thread, as the real commands do.
            app.spawn_blocking([reply = std::shared_ptr<shell::Reply>(std::move(call.reply))] {
                // The lambda owns the reply through a shared_ptr, so it stays alive after this
                // handler has returned and the call is gone.
                reply->resolve("vom Arbeiter");
            });
            return true;
        }
        if (call.name == "throw")
            throw std::runtime_error("handler broke");
        if (call.name == "drop")
            return true;  // takes the call and lets its reply go unanswered
        // probe.js posts probe: resolved to the top window if this answer reaches it, and the
        // error if the call is rejected.
        if (call.name == "probe") {
            call.reply->resolve("erreicht");
            return true;
        }
        // False tells the caller that the name is unknown here; the reply has not been touched.
        return false;
    };
    return hooks;
}

}  // namespace vorblin::test
