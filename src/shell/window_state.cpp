/*
 * Converts the window state to and from its small text form and fits a wanted size into a
 * monitor's free area. Parsing is all or nothing: one bad line discards the whole text, so a
 * caller gets a complete state within the kept range or none. Fitting is separate arithmetic that
 * neither reads nor checks a stored state.
 */
#include "shell/window_state.hpp"

#include <algorithm>
#include <charconv>

namespace vorblin::shell {

namespace {

std::optional<int> plain_number(std::string_view text)
{
    // Six digits at most keep the value within int, and the digit test rules out signs and spaces,
    // which leaves room for the largest side, 16384.
    if (text.empty() || text.size() > 6
        || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

}  // namespace

std::string format_window_state(const WindowState& state)
{
    return "width=" + std::to_string(state.size.width) + "\nheight=" + std::to_string(state.size.height)
        + "\nmaximized=" + (state.maximized ? "1" : "0") + "\n";
}

std::optional<WindowState> parse_window_state(std::string_view text)
{
    if (text.size() > largest_state_file)
        return std::nullopt;
    std::optional<int> width, height, maximized;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos)
            return std::nullopt;  // a file cut short
        const auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            return std::nullopt;
        const auto key = line.substr(0, equals);
        auto value = plain_number(line.substr(equals + 1));
        if (!value)
            return std::nullopt;
        // Points at the variable for this key, so one check below refuses both an unknown key
        // (null) and a repeated one (already filled).
        std::optional<int>* slot = key == "width" ? &width
            : key == "height"                     ? &height
            : key == "maximized"                  ? &maximized
                                                  : nullptr;
        if (slot == nullptr || slot->has_value())
            return std::nullopt;
        *slot = value;
    }
    // Empty text skips the loop and is refused here, as all three values are missing.
    if (!width || !height || !maximized || *maximized > 1)
        return std::nullopt;
    auto kept = [](int side) { return side >= smallest_kept_side && side <= largest_kept_side; };
    if (!kept(*width) || !kept(*height))
        return std::nullopt;
    return WindowState { { *width, *height }, *maximized == 1 };
}

WindowFit fit_window(Size wanted, Size minimum, std::optional<Size> work_area, Size frame)
{
    if (!work_area || work_area->width <= 0 || work_area->height <= 0)
        return { wanted, minimum };
    // A frame larger than the screen leaves at least a sliver rather than a window of no size.
    const Size room { std::max(1, work_area->width - frame.width),
        std::max(1, work_area->height - frame.height) };
    // Capping the minimum at the room also keeps the lower bound of the clamps from exceeding the
    // upper. With a 1280x720 area and a 0x48 frame the room is 1280x672; a 900x700 minimum becomes
    // 900x672, and a wanted 1400x600 becomes 1280x672.
    const Size least { std::min(minimum.width, room.width), std::min(minimum.height, room.height) };
    return { { std::clamp(wanted.width, least.width, std::max(least.width, room.width)),
                 std::clamp(wanted.height, least.height, std::max(least.height, room.height)) },
        least };
}

}  // namespace vorblin::shell
