// Child processes for tests: one started program that is killed and reaped when its handle goes
// (unless it ended), and a run to the end that collects what the program wrote.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorblin::testing {

class TempDir;

class ChildProcess {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
        std::optional<std::filesystem::path> cwd;
        // Both output streams are appended to this file. Without one they go to a file of the
        // handle's own, which output() reads.
        std::optional<std::filesystem::path> output_file = std::nullopt;
        // Standard input and output are pipes to this process instead (say, read_line); standard
        // error still goes to the output file.
        bool talk = false;
    };
    // Standard input reads /dev/null unless `talk`; no descriptor past the three standard ones
    // is inherited.
    static std::expected<ChildProcess, std::string> start(
        const std::filesystem::path& program, const std::vector<std::string>& args, const Options& options);
    static std::expected<ChildProcess, std::string> start(
        const std::filesystem::path& program, const std::vector<std::string>& args)
    {
        return start(program, args, Options {});
    }

    ChildProcess() = default;  // no child
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();  // kills and reaps a child that still runs

    pid_t pid() const { return pid_; }
    // Waits for the child to end; its exit status, or 128 + signal number. nullopt on timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();
    void signal(int number);
    // Everything the child wrote to standard output and error so far (error only with `talk`).
    std::string output() const;

    // With `talk`: writes to the child's input; closes it; one line of its output without the
    // newline, or "" at its end or after the deadline.
    void say(std::string_view text);
    void close_input();
    std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void kill_and_reap() noexcept;

    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
    std::unique_ptr<TempDir> capture_;
    std::filesystem::path output_file_;
    int input_ = -1;
    int reply_ = -1;
};

struct RunResult {
    int status = -1;  // the exit status, or 128 + signal number when a signal ended it
    bool signaled = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string input;  // written to the child's standard input, which is then closed
    // A file size limit for the child, to make it crash in the middle of writing a file.
    std::optional<rlim_t> file_size_limit;
};

// Runs `program args...` to its end, feeding `input` and collecting both output streams apart.
// Throws when the program cannot be started or stays silent for a minute.
RunResult run(
    const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace vorblin::testing
