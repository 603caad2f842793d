// Waiting on a condition with a generous deadline: tests never sleep for a fixed time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vorblin::testing {

// Polls `condition` until it holds (true) or `deadline` has passed (false).
inline bool eventually(
    const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace vorblin::testing
