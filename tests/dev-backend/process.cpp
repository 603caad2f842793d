#include "process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "shell/fd.hpp"

namespace devbackend_test {

using vorblin::shell::UniqueFd;

Json json_of(const RunResult& result)
{
    // With exceptions turned off, output that is not JSON gives a discarded value, so a test can
    // still report the rest of the result.
    return Json::parse(result.out, nullptr, false);
}

std::string backend_path()
{
    return DEVBACKEND_BINARY;
}

RunResult backend(const std::vector<std::string>& args, const std::string& input)
{
    return run(backend_path(), args, { input, std::nullopt });
}

RunResult backend_action(const std::string& action, const std::filesystem::path& data_dir, const Json& record)
{
    // A null record means empty standard input, not the text "null".
    return backend({ action, "--data-dir", data_dir.string() }, record.is_null() ? "" : record.dump());
}

ChildProcess spawn(
    const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& log)
{
    ChildProcess::Options options;
    options.output_file = log;
    auto child = ChildProcess::start(program, args, options);
    if (!child)
        throw std::runtime_error(child.error());
    return std::move(*child);
}

std::string HttpResponse::header(const std::string& name) const
{
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

UniqueFd connect_loopback(int port)
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return socket_fd;
}

}  // namespace

bool can_connect(int port)
{
    return static_cast<bool>(connect_loopback(port));
}

std::optional<HttpResponse> read_response(int socket_fd)
{
    std::string raw;
    std::array<char, 8192> buffer {};
    for (;;) {
        pollfd fd { socket_fd, POLLIN, 0 };
        // The ten seconds apply to each wait, not the whole response; when one runs out, whatever
        // had arrived is dropped.
        if (::poll(&fd, 1, 10'000) <= 0)
            return std::nullopt;
        ssize_t n = ::recv(socket_fd, buffer.data(), buffer.size(), 0);
        // A server that answered and then reset the connection still answered.
        if (n < 0 && raw.empty())
            return std::nullopt;
        // Only the end of the connection ends the loop, as Content-Length is not consulted; this
        // is why http_get asks for "Connection: close".
        if (n <= 0)
            break;
        raw.append(buffer.data(), static_cast<std::size_t>(n));
    }
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return std::nullopt;
    HttpResponse response;
    response.body = raw.substr(head_end + 4);
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the status is the three characters from index 9, so the line needs at
    // least 12.
    if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12)
        return std::nullopt;
    response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        // Names are stored in lower case, so header() finds "content-type" but not "Content-Type".
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        // For a blank value the search gives npos, which erases the whole string.
        value.erase(0, value.find_first_not_of(' '));
        // A repeated header keeps its last value.
        response.headers[name] = value;
    }
    return response;
}

std::optional<HttpResponse> http_get(
    int port, const std::string& path, const std::optional<std::string>& host_line)
{
    // No host_line gives the usual Host header, an empty one leaves the header out, and other text
    // is sent as the complete line.
    std::string host = host_line.value_or("Host: 127.0.0.1:" + std::to_string(port));
    return http_request(port,
        "GET " + path + " HTTP/1.1\r\n" + (host.empty() ? "" : host + "\r\n")
            + "Origin: vorblin://localhost\r\nConnection: close\r\n\r\n");
}

std::optional<HttpResponse> http_request(int port, const std::string& request)
{
    UniqueFd socket_fd = connect_loopback(port);
    if (!socket_fd)
        return std::nullopt;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process.
    if (::send(socket_fd.get(), request.data(), request.size(), MSG_NOSIGNAL)
        != static_cast<ssize_t>(request.size()))
        return std::nullopt;
    return read_response(socket_fd.get());
}

UniqueFd open_connection(int port)
{
    return connect_loopback(port);
}

int free_port()
{
    UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks an unused one, which getsockname then reads
    // back.
    if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind");
    socklen_t length = sizeof address;
    ::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

}  // namespace devbackend_test
