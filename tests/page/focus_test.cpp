// Keyboard focus in the launcher page's window, driven with real key presses through the X server:
// Tab and Shift+Tab walk the page's controls and wrap around without losing the focus to a widget
// that cannot be seen. The test runs alone, since key presses go to whichever window has the focus.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support.hpp"
#include "support/x11_windows.hpp"

namespace vorblin::page_test {
namespace {

// Runs xdotool and returns what it printed; a failure is a test failure.
std::string xdotool(const std::vector<std::string>& args)
{
    auto child = test::ChildProcess::start("/usr/bin/xdotool", args);
    if (!child) {
        ADD_FAILURE() << child.error();
        return "";
    }
    auto status = child->wait(30s);
    EXPECT_EQ(status, 0) << "xdotool";
    return child->output();
}

// Where the keyboard focus is: the id (or name) of the page's focused element; "page" while the web
// view itself holds the window's focus with no element of the page focused; else the GTK widget
// that took it.
std::string focus_of(PageApp& page)
{
    auto widget = shell::gtk::testing::focus_widget(page.gui().app(), "main");
    if (widget != "WebKitWebView")
        return "gtk:" + widget;
    auto element = page.js("const e = document.activeElement;"
                           "if (!document.hasFocus() || e === null || e === document.body) return 'page';"
                           "return e.id || e.name || e.tagName;");
    return element.is_string() ? element.get<std::string>() : "?";
}

TEST(Keyboard, TabAndShiftTabWrapWithinThePage)
{
    auto backend = ScriptedBackend::create();
    backend->answer("read", read_answer({}));
    auto config = PageApp::default_config();
    const std::string title = "Vorblin Tastatur " + std::to_string(::getpid());
    config.windows.at(0).title = title;
    PageApp page(backend, config);
    page.run([&](PageApp& page) {
        ASSERT_TRUE(page.wait_idle());
        std::string window;
        ASSERT_TRUE(page.gui().wait_until(
            [&] {
                auto ids = vorblin::testing::mapped_windows(title);
                if (ids && !ids->empty())
                    window = ids->front();
                return !window.empty();
            },
            30s));
        xdotool({ "windowfocus", "--sync", window });
        ASSERT_TRUE(page.gui().wait_until([&] { return focus_of(page) == "page"; }, 30s)) << focus_of(page);

        // Each press, with where the focus must be afterwards. The three choice cards are one stop,
        // the checked one; hidden fields and buttons are none.
        struct Press {
            std::string key;
            std::string focus;
        };
        const std::vector<Press> presses = {
            { "Tab", "kind" },
            { "Tab", "test" },
            { "Tab", "save" },
            // Past the last control the page itself keeps the focus, and the next press starts
            // again at its first control.
            { "Tab", "page" },
            { "Tab", "kind" },
            // The same backwards, before the first control.
            { "shift+Tab", "page" },
            { "shift+Tab", "save" },
            { "shift+Tab", "test" },
            { "Tab", "save" },
            { "Tab", "page" },
            { "Tab", "kind" },
        };
        int step = 0;
        for (const auto& press : presses) {
            SCOPED_TRACE("press " + std::to_string(++step) + ": " + press.key);
            xdotool({ "key", "--clearmodifiers", press.key });
            bool reached = page.gui().wait_until([&] { return focus_of(page) == press.focus; }, 10s);
            EXPECT_TRUE(reached) << "focus is on " << focus_of(page) << ", not " << press.focus;
            if (!reached)
                return;
        }
    });
}

}  // namespace
}  // namespace vorblin::page_test
