// The main window's kept size and its fit on small screens, without a display.
#include <gtest/gtest.h>

#include "shell/window_state.hpp"

using namespace vorblin::shell;

TEST(WindowState, WhatIsWrittenReadsBackAndAnythingElseIsIgnored)
{
    // The second state sits on the accepted limits: 200 and 16384 must read back, while 199 and
    // 16385 are refused below.
    for (const WindowState state :
        { WindowState { { 1280, 860 }, false }, WindowState { { 200, 16384 }, true } })
        EXPECT_EQ(parse_window_state(format_window_state(state)), state);
    // Height comes first here and width last, so the parser must not insist on width leading.
    EXPECT_EQ(
        parse_window_state("height=700\nmaximized=1\nwidth=900\n"), (WindowState { { 900, 700 }, true }));

    // Most samples spoil a valid text in one way, so that each pins one rule. 0x500 would be 1280,
    // a size in range, and is refused for its notation alone; the twenty-digit width does not fit
    // in 64 bits.
    const char* broken[] = {
        "",
        "width=1280\nheight=860\n",                         // a key missing
        "width=1280\nheight=860\nmaximized=0",              // cut short
        "width=1280\nheight=860\nmaximized=0\nwidth=9\n",   // repeated
        "width=1280\nheight=860\nmaximized=0\ncolour=1\n",  // not ours
        "width=1280\nheight=860\nmaximized=2\n",
        "width=-1280\nheight=860\nmaximized=0\n",
        "width=+1280\nheight=860\nmaximized=0\n",
        "width= 1280\nheight=860\nmaximized=0\n",
        "width=1280.5\nheight=860\nmaximized=0\n",
        "width=0x500\nheight=860\nmaximized=0\n",
        "width=1280\r\nheight=860\r\nmaximized=0\r\n",
        "width=199\nheight=860\nmaximized=0\n",     // absurdly small
        "width=1280\nheight=16385\nmaximized=0\n",  // absurdly large
        "width=99999999999999999999\nheight=860\nmaximized=0\n",
        "width\nheight=860\nmaximized=0\n",
        "\n",
        "\x89PNG\r\n\x1a\n",
    };
    for (const char* text : broken)
        EXPECT_EQ(parse_window_state(text), std::nullopt) << text;
    // The text in front is valid by itself, so this passes only if the parser also judges what
    // follows the last key.
    EXPECT_EQ(parse_window_state(format_window_state({ { 900, 700 }, false }) + std::string(5000, '\n')),
        std::nullopt);
}

TEST(WindowState, TheWindowStaysInsideTheWorkArea)
{
    struct Case {
        const char* what;
        Size wanted, minimum;
        std::optional<Size> work_area;
        // The first pair is the size to open with, the second the minimum to set.
        WindowFit fit;
    };
    // The expectations follow the constant, but hold together only for a frame height from 39 to
    // 50: the 40 high screen must leave at most 1, and the 700 high one must still hold the
    // minimum of 650.
    const Size frame = frame_allowance;
    // The frame is taken off the height only. On 960x540 the width becomes 960 and its minimum
    // stays 860, while the height and its minimum both drop to 540 less the frame.
    const Case cases[] = {
        { "a large screen changes nothing", { 1280, 890 }, { 860, 650 }, Size { 1920, 1200 },
            { { 1280, 890 }, { 860, 650 } } },
        { "an unknown work area changes nothing", { 1280, 890 }, { 860, 650 }, std::nullopt,
            { { 1280, 890 }, { 860, 650 } } },
        { "1920x1080 at scale 2: the minimum shrinks to the screen", { 1280, 890 }, { 860, 650 },
            Size { 960, 540 }, { { 960, 540 - frame.height }, { 860, 540 - frame.height } } },
        { "a panel's share is taken off", { 1280, 890 }, { 860, 650 }, Size { 1366, 700 },
            { { 1280, 700 - frame.height }, { 860, 650 } } },
        { "narrower than the minimum", { 1280, 890 }, { 860, 650 }, Size { 800, 600 },
            { { 800, 600 - frame.height }, { 800, 600 - frame.height } } },
        { "a kept size smaller than the minimum grows to it", { 300, 300 }, { 860, 650 }, Size { 1920, 1200 },
            { { 860, 650 }, { 860, 650 } } },
        { "a screen smaller than the frame leaves a sliver", { 1280, 890 }, { 860, 650 }, Size { 40, 40 },
            { { 40, 1 }, { 40, 1 } } },
        { "a work area of no size counts as unknown", { 1280, 890 }, { 860, 650 }, Size { 0, 0 },
            { { 1280, 890 }, { 860, 650 } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fit_window(c.wanted, c.minimum, c.work_area), c.fit) << c.what;
}
