// Test helpers: run the development backend as a real child process and talk HTTP to its server.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace devbackend_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto generous = 20s;

// ChildProcess, run, RunResult, RunOptions, TempDir, read_file, eventually.
using namespace vorblin::testing;

// Standard output parsed; a discarded value when it is no JSON.
Json json_of(const RunResult& result);

// The development backend under test.
std::string backend_path();
RunResult backend(const std::vector<std::string>& args, const std::string& input = {});
RunResult backend_action(
    const std::string& action, const std::filesystem::path& data_dir, const Json& record = nullptr);

// Starts `program args...` with stdin on /dev/null and both output streams appended to `log`.
ChildProcess spawn(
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

}  // namespace devbackend_test
