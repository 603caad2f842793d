// Which page each page key acts on, per window, without a display.
#include <gtest/gtest.h>

#include "shell/page_keys.hpp"

using namespace vorblin::shell;

TEST(PageKeys, EachWindowSendsThePageKeysToItsOwnPage)
{
    using enum MenuAction;
    using enum PageTarget;
    struct Case {
        MenuAction action;
        PageTarget launcher_with_workspace, launcher_without, server;
    };
    const Case cases[] = {
        // The launcher page itself never prints, reloads or walks its history: its form may
        // hold what the user typed. Its workspace frame does all of it.
        { Print, Workspace, Nothing, View },
        { Back, Workspace, Nothing, View },
        { Forward, Workspace, Nothing, View },
        { Reload, Workspace, Nothing, View },
        // Find searches what the window shows, frame included.
        { Find, View, View, View },
        { FindNext, View, View, View },
        { FindPrevious, View, View, View },
        // Not page keys at all.
        { Quit, Nothing, Nothing, Nothing },
        { Fullscreen, Nothing, Nothing, Nothing },
        { Copy, Nothing, Nothing, Nothing },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(action_name(c.action)));
        EXPECT_EQ(page_target(ViewRole::Launcher, c.action, true), c.launcher_with_workspace);
        EXPECT_EQ(page_target(ViewRole::Launcher, c.action, false), c.launcher_without);
        EXPECT_EQ(page_target(ViewRole::Other, c.action, true), c.server);
        EXPECT_EQ(page_target(ViewRole::Other, c.action, false), c.server);
        EXPECT_EQ(is_page_action(c.action), c.server != Nothing);
    }
}
TEST(PageKeys, TheFindBarSaysHowOftenTheTextIsOnThePage)
{
    struct Case {
        unsigned matches;
        const char* status;
    };
    for (auto c : { Case { 0, "Nicht gefunden" }, Case { 1, "1 Treffer" }, Case { 1000, "1000 Treffer" },
             Case { 1001, "Mehr als 1000 Treffer" } })
        EXPECT_EQ(find_status(c.matches, 1000), c.status) << c.matches;
}
