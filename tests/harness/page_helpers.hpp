// Small pieces that GUI tests use to drive pages through the harness.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "harness.hpp"

namespace vorblin::test {

// Evaluates `body` and fails the test on an evaluation error; the value, or null.
inline shell::Json eval_ok(GuiApp& gui, std::string_view label, std::string_view body)
{
    auto result = gui.eval(label, body);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error()) << "\nin: " << body;
    return result ? *result : shell::Json(nullptr);
}

// A window of its own at run time, with the shell's defaults for everything but these.
inline shell::WindowSpec window_spec(std::string label, std::string url, std::string title = "Vorblin")
{
    shell::WindowSpec blueprint;
    blueprint.label = std::move(label);
    blueprint.url = std::move(url);
    blueprint.title = std::move(title);
    return blueprint;
}

// Adds an iframe with `url` to the page and waits for a message posted to the top window that
// carries `done`: the script's value is that message, or with `collect_all` every message seen.
inline std::string frame_js(const std::string& url, bool collect_all = false)
{
    return "return await new Promise((resolve) => {"
           "  const seen = [];"
           "  addEventListener('message', function listener(e) {"
           "    seen.push(e.data);"
           "    if (e.data && e.data.done) {"
           "      removeEventListener('message', listener);"
           "      resolve("
        + std::string(collect_all ? "seen" : "e.data")
        + ");"
          "    }"
          "  });"
          "  const frame = document.createElement('iframe');"
          "  frame.src = "
        + shell::Json(url).dump()
        + ";"
          "  document.body.appendChild(frame);"
          "});";
}

}  // namespace vorblin::test
