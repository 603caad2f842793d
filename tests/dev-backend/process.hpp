// Test helpers: run the development backend as a real child process, talk HTTP to its server
// and wait on conditions with generous deadlines instead of fixed sleeps.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/fd.hpp"

namespace devbackend_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto generous = 20s;

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Outcome {
    int status = -1;  // the exit status, or 128 + signal number when a signal ended it
    bool signaled = false;
    std::string out;
    std::string err;
    Json json() const;  // stdout parsed; a discarded value when it is no JSON
};

struct RunOptions {
    std::string input;
    // A file size limit for the child, to make it crash in the middle of writing a file.
    std::optional<rlim_t> file_size_limit;
};

// Runs `program args...` to its end, feeding `input` and collecting both output streams.
Outcome run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The development backend under test.
std::string backend_path();
Outcome backend(const std::vector<std::string>& args, const std::string& input = {});
Outcome backend_action(
    const std::string& action, const std::filesystem::path& data_dir, const Json& record = nullptr);

// A started child that is killed and reaped when the object goes away, unless it ended.
class Child {
public:
    Child() = default;
    Child(pid_t pid);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();
    pid_t pid() const { return pid_; }
    // Waits up to `timeout` for the child to end; its status as in Outcome, or nullopt.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    bool running();
    void signal(int number);

private:
    void kill_and_reap() noexcept;
    pid_t pid_ = -1;
    vorblin::shell::UniqueFd pidfd_;
};

// Starts `program args...` with stdin on /dev/null and both output streams appended to `log`.
Child spawn(
    const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log);

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const;
};

// A plain HTTP/1.1 GET on 127.0.0.1, as the launcher page's fetch sends it. `host_line` replaces
// the "Host: 127.0.0.1:PORT" line (without its CRLF; empty sends no Host header at all).
std::optional<HttpResponse> http_get(
    int port, const std::string& path, const std::optional<std::string>& host_line = std::nullopt);

// Whether something accepts TCP connections on 127.0.0.1 at `port`.
bool can_connect(int port);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// Polls `condition` until it holds or `timeout` has passed.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds timeout = generous)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        struct timespec pause {
            0, 20'000'000
        };
        nanosleep(&pause, nullptr);
    }
}

std::string read_file(const std::filesystem::path& file);

}  // namespace devbackend_test
