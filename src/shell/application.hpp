// The application as the platform builds it, and the end of a process start.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/app_config.hpp"
#include "shell/hooks.hpp"

namespace vorblin::shell {

class Application {
public:
    virtual ~Application() = default;
    // Runs the event loop until the application ends; returns the process exit status.
    virtual int run() = 0;
    virtual App& app() = 0;
};

// Builds the application on this platform's webview shell. When another instance runs
// already, the launch is handed over to it and the result holds no application: the
// caller then ends with status 0. A failure carries a description for the fatal message.
struct Built {
    std::unique_ptr<Application> application;  // null: handed over to the running instance
};
std::expected<Built, std::string> build(const Config& config, Hooks hooks);
// The same for a process that holds the instance guard already: the program's entry took it
// before the toolkit was loaded.
class InstanceGuard;
std::expected<Built, std::string> build(const Config& config, Hooks hooks, InstanceGuard guard);

// Writes the fatal start message with `description` to standard error. Both the process start
// and the shell's own start-up (a window or the setup hook failing) end with it.
void report_start_failure(std::string_view description);

// The end of a process start: the fatal message and status 1 for a failed build, status 0 for a
// launch handed over to the running instance, otherwise the event loop's own status.
int run(std::expected<Built, std::string> built);

}  // namespace vorblin::shell
