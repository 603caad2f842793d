// What tests read of the shell's classes and the product never asks: each class names TestAccess
// as its friend and offers nothing of this itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>

#include "shell/lifecycle.hpp"
#include "shell/single_instance.hpp"
#include "shell/worker_pool.hpp"

namespace vorblin::shell {

struct TestAccess {
    // Whether the start has failed (a window or the setup hook).
    static bool start_failed(const Lifecycle& life) { return life.start_failed_; }

    // The threads the pool has now, busy or idle.
    static std::size_t thread_count(const WorkerPool& pool)
    {
        std::lock_guard lock(pool.state_->mutex);
        return pool.state_->threads;
    }

    // The directory the guard lives in.
    static const std::filesystem::path& dir(const InstanceGuard& guard) { return guard.dir_; }
};

}  // namespace vorblin::shell
