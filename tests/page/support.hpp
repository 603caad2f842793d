// Shared pieces of the launcher page tests: a scripted backend behind the real command handler,
// a replaceable page clock, and a thin driver that acts on the page as a person does.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.hpp"
#include "harness.hpp"

namespace vorblin::page_test {

using shell::Json;
using shell::JsonResult;
using namespace std::chrono_literals;

// Stands in for run_action and start. Every call is recorded with its payload, in order, and
// answered from what the test has scripted; an answer marked `throws` escapes the job instead.
class ScriptedBackend : public std::enable_shared_from_this<ScriptedBackend> {
public:
    struct Call {
        std::string action;  // "read", "test", "save", or "start" for the server start
        std::optional<Json> payload;
    };
    struct Answer {
        JsonResult result = Json::object();
        bool throws = false;
    };

    static std::shared_ptr<ScriptedBackend> create() { return std::make_shared<ScriptedBackend>(); }

    void answer(std::string_view action, JsonResult result);
    void answer_throwing(std::string_view action);
    std::vector<Call> calls() const;
    std::vector<std::string> actions() const;
    // The payloads that `action` received so far.
    std::vector<Json> payloads(std::string_view action) const;
    void forget_calls();

    commands::Operations operations();

private:
    JsonResult serve(std::string_view action, std::optional<Json> payload);

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, Answer>> answers_;
    std::vector<Call> calls_;
};

// A read answer as the backend writes it, from a few choices; the rest gets plain defaults.
struct Stored {
    std::string kind = "sqlite";
    bool configured = false;
    Json server_url = nullptr;
    bool password_saved = false;
    std::string data_dir = "/home/anna/.local/share/de.vorblin.vorblin.desktop";
    Json mysql = Json::object();  // merged over host "", port 3306, database "", user "", tls true
};
Json read_answer(const Stored& stored);

// The start answers of the two kinds of server.
Json local_start(const std::string& url);
Json remote_start(const std::string& url);

// A user script that replaces Date.now and the timer functions before the page's script runs.
// Page time follows real time until the test calls jump(); a jump moves it forward and fires at
// once every timer that has fallen due, so a 45-second wait takes no real time.
const std::string& fake_clock_script();

// The real launcher page of the real configuration, with the scripted backend behind the real
// command handler and bridge.
class PageApp {
public:
    explicit PageApp(std::shared_ptr<ScriptedBackend> backend, shell::Config config = default_config(),
        std::vector<std::string> user_scripts = {});
    static shell::Config default_config();

    // Runs the application; `body` gets a loaded page. Returns the status of the run.
    int run(const std::function<void(PageApp&)>& body);
    test::GuiApp& gui() { return gui_; }

    // Evaluates an async function body in the page; a failure is reported as a test failure
    // and gives null.
    Json js(std::string_view body);
    // Waits until the expression holds in the page.
    bool wait_for(std::string_view expression, std::chrono::milliseconds timeout = 30s);
    // Waits until no operation holds the buttons (start-up included).
    bool wait_idle(std::chrono::milliseconds timeout = 30s);

    // A person's actions.
    void click(std::string_view id);
    void choose(std::string_view kind);                       // clicks the choice card of that kind
    void type(std::string_view name, std::string_view text);  // replaces a field's text
    void tick(std::string_view name, bool ticked);
    void save();  // clicks "Speichern & starten"

    // Which of the four views are visible: {"setup", "loading", "server-status", "workspace"}.
    std::vector<std::string> visible_views();
    std::string text(std::string_view id);
    bool hidden(std::string_view id);
    // Moves the page clock forward; see fake_clock_script().
    void jump(std::chrono::milliseconds by);

private:
    std::shared_ptr<ScriptedBackend> backend_;
    test::GuiApp gui_;
};

// The JavaScript literal of a string.
std::string js_string(std::string_view text);

}  // namespace vorblin::page_test
