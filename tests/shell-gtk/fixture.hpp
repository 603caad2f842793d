// The test configuration of the GTK shell tests: a small asset table compressed at test
// time, a policy shaped like the real one, and a command handler that counts its calls.
#pragma once

#include <atomic>
#include <string>

#include "../support/csp_hash.hpp"
#include "harness.hpp"

namespace vorblin::test {

struct ShellFixture {
    ShellFixture();

    AssetTable assets;
    shell::Config config;
    HttpFixture http;
    // Calls that reached the command handler, by any name.
    std::atomic<int> handled { 0 };
    shell::Hooks hooks();

    // The inline script that the document's own hash list allows.
    static constexpr std::string_view hashed_script = "document.documentElement.dataset.hashed = 'ran';";
};

// Script for the launcher view: shows `url` in a workspace frame that fills the launcher page, as
// the launcher shows a server, and ends once the framed page posts {done: true}.
inline std::string workspace_js(const std::string& url)
{
    return "document.querySelectorAll('iframe').forEach(f => f.remove());"
           "document.body.style.margin = '0';"
           "return await new Promise((resolve) => {"
           "  addEventListener('message', function l(e) {"
           "    if (e.data && e.data.done) { removeEventListener('message', l); resolve(true); } });"
           "  const frame = document.createElement('iframe');"
           "  frame.style = 'position:fixed;inset:0;width:100vw;height:100vh;border:0';"
           "  frame.src = "
        + shell::Json(url).dump()
        + ";"
          "  document.body.appendChild(frame);"
          "});";
}

}  // namespace vorblin::test
