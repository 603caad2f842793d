// The main window's size between runs and its fit on the screen: what is kept (size and whether
// it was maximised; never its position, which not every display system gives a program), how it
// is written and read back, and how a size is fitted into the monitor's work area.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorblin::shell {

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct WindowState {
    Size size;  // the window's unmaximised size, in logical pixels
    bool maximized = false;
    friend bool operator==(const WindowState&, const WindowState&) = default;
};

// The sizes a kept state may hold; anything outside is taken for a broken file.
inline constexpr int smallest_kept_side = 200;
inline constexpr int largest_kept_side = 16384;
// More than this is not a file we wrote.
inline constexpr std::size_t largest_state_file = 4096;

// "width=W\nheight=H\nmaximized=0|1\n"
std::string format_window_state(const WindowState& state);
// The state of a file that format_window_state wrote; nullopt for anything else: a missing,
// repeated or unknown key, a value that is not a plain decimal number, a size outside the kept
// range, a file too large. Unknown keys are refused too, so that a file of some other program
// never passes for ours.
std::optional<WindowState> parse_window_state(std::string_view text);

// What a window's frame adds around the shell's own widgets where the display system draws it
// (its title bar), in logical pixels; kept free in the work area.
inline constexpr Size frame_allowance { 0, 48 };

struct WindowFit {
    Size size;     // the window's size at start
    Size minimum;  // its minimum
    friend bool operator==(const WindowFit&, const WindowFit&) = default;
};

// Fits a window that wants `wanted` and no less than `minimum` into a monitor's `work_area` (the
// part that panels leave free; nullopt when unknown), less `frame`: the minimum shrinks to what
// fits, the size stays between the minimum and what fits. Without a work area both stay.
WindowFit fit_window(Size wanted, Size minimum, std::optional<Size> work_area, Size frame = frame_allowance);

}  // namespace vorblin::shell
