// The webview-shell interface: everything the rest of Vorblin needs from the platform that
// hosts web pages in native windows. It names no toolkit type, so that src/backend and
// src/commands build and test without a display, and so that a second platform backend
// (Cocoa/WKWebView) can implement the same interface beside the GTK one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblin::shell {

using Json = nlohmann::json;

// "A JSON value or a German message": the result of every bridge operation and command.
using JsonResult = std::expected<Json, std::string>;

// One window as the shell creates it, from the configuration or at run time.
struct WindowSpec {
    std::string label;
    // What the web view loads: an absolute URL (an asset URL of the embedded-asset protocol
    // or an external page).
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    // Only the window that shows the launcher page may reach the command handler. It takes no
    // file drops either; every other window lets them reach its page, as a browser would.
    bool launcher = false;
};

// Window operations by label. Every call may be made from any thread: it is carried out on
// the event loop and waits for it there. Each returns plain success; a label that names no
// window counts as failure. Once the event loop has ended, every call fails at once, so a
// worker that still holds the Backend lock can never wait on a loop that no longer runs.
class Windows {
public:
    virtual ~Windows() = default;
    virtual bool exists(std::string_view label) = 0;
    virtual bool show(std::string_view label) = 0;
    virtual bool focus(std::string_view label) = 0;
    virtual bool close(std::string_view label) = 0;
    virtual bool navigate(std::string_view label, std::string_view url) = 0;
    // Fails when a window with the same label exists already.
    virtual bool create(const WindowSpec& blueprint) = 0;
    // Lets the window's next show and focus use the activation token that a later launch
    // brought from its launcher, so that the desktop lets it come to the front. The token is
    // never logged. Where the platform has no such tokens this only looks the window up.
    virtual bool set_activation_token(std::string_view label, std::string_view /*token*/)
    {
        return exists(label);
    }
};

// Managed state, looked up by type. The registry owns every value until the process ends.
class StateRegistry {
public:
    // Registers `value` unless a value of the same type is registered already; then the
    // existing one stays and `value` is discarded. Returns whether `value` was taken.
    template <class T> bool manage(std::unique_ptr<T> value)
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(T)), nullptr);
        if (!inserted)
            return false;
        it->second = std::shared_ptr<void>(std::move(value));
        return true;
    }

    template <class T> T* get() const
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
};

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

// The answer channel of one command call: exactly one of the two is used, once, from any
// thread. A value resolves the page's promise; a message rejects it with that very string.
class Reply {
public:
    virtual ~Reply() = default;
    virtual void resolve(const Json& value) = 0;
    virtual void reject(const std::string& message) = 0;
};

// One call from a page, as the command bridge hands it to the command handler. The bridge
// has already refused every call that does not come from the launcher page.
struct CommandCall {
    std::string name;
    Json args = Json::object();
    std::string window_label;
    std::unique_ptr<Reply> reply;
};

// Returns true when it took the call (and then owns call.reply); false makes the bridge
// answer with its own not-found error.
using CommandHandler = std::function<bool(App& app, CommandCall& call)>;

// The bridge's own error texts, in one place so that callers and tests agree on them.
std::string refusal_error(std::string_view command);  // "Command NAME not allowed by ACL"
std::string not_found_error(std::string_view command);
std::string argument_error(std::string_view command, std::string_view key);
// The body is no JSON object, or one nested deeper than `limit`; the body is too large.
std::string arguments_not_object_error(std::string_view command);
std::string arguments_too_deep_error(std::string_view command, int limit);
std::string arguments_too_large_error(std::string_view command);

enum class AppEvent {
    Ready,          // the event loop runs and the configured windows exist
    ExitRequested,  // the last window closed or quit was asked for; the loop is about to end
    Exit,           // the event loop has ended; the last event before the process ends
                    // (also when the loop never takes a quit signal: then from another
                    // thread, just before the process ends; see quit_watchdog.hpp)
};

// One file of the embedded-asset protocol: stored brotli-compressed, served decompressed.
struct Asset {
    std::string_view key;   // "/index.html"
    std::string_view mime;  // "text/html"
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;  // decompressed size
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain application id
};

struct SecurityPolicy {
    // The policy's directives in order, each with its sources.
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    // Hash sources ("'sha256-…'") appended to script-src of every served HTML document.
    std::vector<std::string> script_hashes;
    // Per-document hash sources, by asset key.
    std::map<std::string, std::vector<std::string>, std::less<>> document_hashes;
};

struct Config {
    Identity identity;
    std::vector<WindowSpec> windows;  // created when the loop is ready, before the setup hook
    SecurityPolicy policy;
    std::span<const Asset> assets;
};

struct Hooks {
    // Called once the loop is ready and the configured windows exist; a failure ends the
    // process during start-up.
    std::function<std::expected<void, std::string>(App&)> setup;
    // Every application event; Vorblin acts only on AppEvent::Exit.
    std::function<void(App&, AppEvent)> on_event;
    // A later launch of the program while this instance runs: its arguments and directory,
    // and the activation token its launcher gave it for this display (empty: none).
    std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd,
        std::string_view activation_token)>
        second_launch;
    CommandHandler commands;
};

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
