// The GUI test harness: runs the real GTK application inside the test process, drives its
// web views, and provides the loopback HTTP servers and child processes that tests need.
// Every wait is on a condition with a deadline; nothing sleeps for a fixed time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/gtk/testing.hpp"
#include "shell/shell.hpp"
#include "support/child.hpp"

namespace vorblin::test {

using namespace std::chrono_literals;

// Where tests write what a person may want to look at afterwards (snapshots, logs): a
// folder in the build tree.
std::filesystem::path artifact_dir();
// A new, empty directory of its own for one test, under the build tree.
std::filesystem::path scratch_dir(std::string_view name);

// An asset table compressed at test time, shaped like the one the build embeds.
class AssetTable {
public:
    AssetTable& add(std::string key, std::string mime, std::string content);
    std::span<const shell::Asset> assets() const { return assets_; }
    const std::string& source(std::string_view key) const;

private:
    struct Stored {
        std::string key, mime, content;
        std::vector<std::uint8_t> compressed;
    };
    std::vector<std::unique_ptr<Stored>> stored_;
    std::vector<shell::Asset> assets_;
};

// The real GTK application, built with test options and run in this process.
class GuiApp {
public:
    // Unset directories of `options` get fresh scratch directories, so that tests running
    // side by side share neither the instance guard nor WebKit's storage.
    GuiApp(shell::Config config, shell::Hooks hooks = {}, shell::gtk::testing::Options options = {});
    ~GuiApp();
    GuiApp(const GuiApp&) = delete;
    GuiApp& operator=(const GuiApp&) = delete;

    // Builds the application and runs its event loop. `body` runs on the main loop once the
    // Ready event has been delivered; when it returns the application is asked to quit.
    // Returns the status of Application::run, or -1 when building failed (see build_error).
    int run(const std::function<void(GuiApp&)>& body);
    const std::string& build_error() const { return build_error_; }

    shell::App& app();
    // The events delivered so far, in order.
    const std::vector<shell::AppEvent>& events() const { return events_; }

    // Iterates the main loop until `done` holds; false when `timeout` passed first.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s);
    // Waits until the window's page has finished loading (document complete).
    bool wait_loaded(std::string_view label, std::chrono::milliseconds timeout = 30s);
    // Evaluates the body of an async JavaScript function in the window's main frame.
    shell::JsonResult eval(std::string_view label, std::string_view body);
    // Writes a PNG snapshot of the window to artifact_dir()/name.png and returns its path.
    std::expected<std::filesystem::path, std::string> snapshot(std::string_view label, std::string_view name);

private:
    shell::Config config_;
    shell::Hooks hooks_;
    shell::gtk::testing::Options options_;
    std::unique_ptr<shell::Application> application_;
    std::vector<shell::AppEvent> events_;
    std::string build_error_;
};

// A loopback HTTP server on 127.0.0.1 and a random port, with one handler per path. It runs
// on a thread of its own, so it answers whether or not the test's main loop is iterating;
// handlers therefore run on that thread.
class HttpFixture {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string query;
        std::string body;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    struct Response {
        int status = 200;
        std::string content_type = "text/html; charset=utf-8";
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    using Handler = std::function<Response(const Request&)>;

    HttpFixture();
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    // Serves `path` (exact match) with `handler`; replaces an earlier handler of that path.
    void handle(std::string path, Handler handler);
    // Serves `path` with a fixed page.
    void page(std::string path, std::string html);
    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path
    std::string url(std::string_view path = "/") const;
    // How many requests reached `path`.
    std::size_t hits(std::string_view path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// Started programs, killed and reaped when the handle goes (tests/support).
using vorblin::testing::ChildProcess;

}  // namespace vorblin::test
