// The application handle.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/state_registry.hpp"
#include "shell/windows.hpp"

namespace vorblin::shell {

// The application handle that hooks, commands and backend operations receive.
class App {
public:
    virtual ~App() = default;
    virtual StateRegistry& state() = 0;
    virtual Windows& windows() = 0;
    // Full path of the running executable; the backend program lives beside it.
    virtual std::expected<std::filesystem::path, std::string> executable_path() = 0;
    // Runs `job` on the blocking worker pool. The pool grows on demand, so a job never
    // queues behind other jobs that block (a start waiting on the Backend lock, a backend
    // child that never ends its output).
    virtual void spawn_blocking(std::function<void()> job) = 0;
    // Asks the event loop to end, as the "Beenden" menu item does.
    virtual void quit() = 0;
};

}  // namespace vorblin::shell
