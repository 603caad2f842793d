// What the bridge tests share: a recording stand-in for the backend program, and the real
// application (configuration, hooks, command handler) running the launcher page on it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "harness.hpp"
#include "page_helpers.hpp"

namespace vorblin::test::bridge {

using shell::Json;

// One run of the stand-in backend: its arguments and everything it read from standard input.
struct Call {
    std::vector<std::string> args;
    std::string input;
    // "read", "test null", "save {...}", "serve": the action, and for actions the input.
    std::string summary() const;
};

// A `vorblin-backend` written as a small sh script into a directory of its own. Every run
// first records its arguments and its whole standard input, then answers as the test has set
// it up: with the output and exit status of its action, after an optional hook script that
// may do more (wait for company, behave like a server). Records are kept in start order.
class RecordingBackend {
public:
    RecordingBackend();

    // The path the shell is told it runs from; the backend program lies beside it.
    std::filesystem::path executable() const { return dir_ / "vorblin"; }
    const std::filesystem::path& dir() const { return dir_; }

    // What `action` writes to standard output and the status it exits with.
    void answer(std::string_view action, std::string_view output, int status = 0);
    // Shell code run (sourced) after the call has been recorded and before the answer.
    void hook(std::string_view action, std::string_view script);
    // The default answers: a read answer that is not configured, "test" and "save" answer
    // {"ok":true}, and "serve" behaves like a well-mannered server that ends on SIGTERM.
    void reset();

    std::vector<Call> calls() const;
    void clear_calls();

    // Takes the program away (and puts it back), so that starting it fails.
    void remove();
    void restore();

    // Process ids of the servers started so far, in start order, and what they noticed:
    // "overlap OLD NEW" when a server started while an earlier one still ran, "term PID"
    // when a server that ignores SIGTERM received it.
    std::vector<pid_t> servers() const;
    std::vector<std::string> server_events() const;
    // The next server ignores SIGTERM, so that stopping it takes the whole grace period.
    void next_server_ignores_term();

    // Writes a file of the test's own beside the program, for hooks to look at.
    void write(std::string_view name, std::string_view text);

    // The read answer of reset(), whose data_dir the page shows.
    static Json read_answer();

private:
    std::filesystem::path dir_;
};

// JavaScript that calls the bridge as the launcher page does and reports how it settled:
// {"resolved": value} or {"rejected": reason}.
std::string invoke_js(std::string_view command, std::string_view args_json = "{}");

class Bridge : public ::testing::Test {
protected:
    Bridge();

    // The data directory that the setup hook creates under this test's data home.
    std::filesystem::path data_dir() const;

    // Runs the real application on the recording backend and calls `body` once the launcher
    // page has loaded and its own start-up read has been answered; the record of that read is
    // cleared. `hooks` defaults to the program's own.
    void run(const std::function<void(GuiApp&)>& body);
    void run(shell::Hooks hooks, const std::function<void(GuiApp&)>& body);

    // The calls recorded so far, once there are at least `count` of them (or the deadline has
    // passed). A start answers before its server has got far, so its record may come later.
    std::vector<Call> calls_when(GuiApp& gui, std::size_t count);

    RecordingBackend backend;

private:
    std::filesystem::path data_home_;
    // The setup hook derives the data directory from here; it is put back after each test.
    vorblin::testing::ScopedEnv data_home_env_;
};

}  // namespace vorblin::test::bridge
