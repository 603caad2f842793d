// Test helpers: run the development backend as a real child process and talk HTTP to its server.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/fd.hpp"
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

// Sends `request` as it is (the whole text, with its CRLFs) and reads the answer up to the end
// of the connection.
std::optional<HttpResponse> http_request(int port, const std::string& request);
// A TCP connection to 127.0.0.1 at `port`, for a client that sends at its own pace; and the
// answer on such a connection, read up to its end (none within 10 s of silence: nullopt).
vorblin::shell::UniqueFd open_connection(int port);
std::optional<HttpResponse> read_response(int socket_fd);

// Whether something accepts TCP connections on 127.0.0.1 at `port`.
bool can_connect(int port);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

}  // namespace devbackend_test
