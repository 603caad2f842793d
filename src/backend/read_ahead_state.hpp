// The state behind the read ahead, for its own code and for tests that must see where a read
// stands; nothing else in the shell reads it.
#pragma once

#include <cstdint>
#include <future>
#include <mutex>

#include "backend/desktop.hpp"
#include "shell/shell.hpp"

namespace vorblin::backend::detail {

// The read ahead and the count that tells whether it is still good: every action that begins
// after it (a test, a save, a read of its own) counts one up, and the answer is good only while
// the count is where it was when the read ahead began.
struct ReadAhead {
    std::mutex mutex;
    std::uint64_t generation = 0;
    bool started = false;
    std::uint64_t started_at = 0;
    std::shared_future<JsonResult> answer;
    bool used_by_page = false;
    bool used_by_start = false;

    // The caller holds the mutex.
    bool good() const { return started && generation == started_at; }
};

// The one ReadAhead of `app`, made on first use.
ReadAhead& read_ahead_state(shell::App& app);

}  // namespace vorblin::backend::detail
