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

}  // namespace vorblin::test
