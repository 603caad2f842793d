#include "shell/io.hpp"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>

#include "shell/expected.hpp"
#include "shell/fd.hpp"
#include "shell/platform.hpp"

namespace vorblin::shell::io {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk = std::size_t(64) * 1024;

// What poll() takes: the milliseconds left until `deadline`, rounded up so that a wait never
// ends just before it; -1 (for ever) without one.
int poll_timeout(const std::optional<Deadline>& deadline) noexcept
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

// Until `fd` is ready for `events`, or has hung up or failed: the read or write after it
// tells which.
std::expected<void, Error> wait_ready(int fd, short events, const std::optional<Deadline>& deadline) noexcept
{
    for (;;) {
        pollfd entry { fd, events, 0 };
        const int n = ::poll(&entry, 1, poll_timeout(deadline));
        if (n > 0)
            return {};
        if (n == 0)
            return std::unexpected(Error::TimedOut);
        if (errno != EINTR)
            return std::unexpected(Error::Failed);
    }
}

bool would_block() noexcept
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// One write. On a socket by send(), which can also be told not to wait; `socket` is cleared at
// the first descriptor that is none, and write() does the rest.
ssize_t write_some(int fd, std::string_view bytes, bool& socket, bool dont_wait) noexcept
{
    if (socket) {
        const ssize_t n = platform::send_some(fd, bytes.data(), bytes.size(), dont_wait);
        if (n >= 0 || errno != ENOTSOCK)
            return n;
        socket = false;
    }
    return ::write(fd, bytes.data(), bytes.size());
}

// With a deadline every write waits for room first, so that a full blocking pipe holds it up
// no longer than the deadline for any write of up to PIPE_BUF bytes; without one it waits only
// where a non-blocking descriptor is full.
std::expected<void, Error> write_loop(
    int fd, std::string_view bytes, const std::optional<Deadline>& deadline) noexcept
{
    bool socket = true;
    bool wait_first = deadline.has_value();
    while (!bytes.empty()) {
        if (wait_first)
            VORBLIN_TRY(wait_ready(fd, POLLOUT, deadline));
        const ssize_t n = write_some(fd, bytes, socket, deadline.has_value());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            wait_first = deadline.has_value();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && would_block()) {
            wait_first = true;
            continue;
        }
        // A write that takes nothing of a non-empty buffer would be taken again for ever.
        return std::unexpected(Error::Failed);
    }
    return {};
}

}  // namespace

std::expected<std::string, Error> read_all(int fd, std::size_t limit)
{
    std::string text;
    for (;;) {
        const std::size_t used = text.size();
        // One byte past the limit is enough to know that the input is too large.
        const std::size_t want = limit - used < chunk ? limit - used + 1 : chunk;
        text.resize(used + want);
        const ssize_t n = ::read(fd, text.data() + used, want);
        text.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) {
            if (text.size() > limit)
                return std::unexpected(Error::TooLarge);
            continue;
        }
        if (n == 0)
            return text;
        if (errno == EINTR)
            continue;
        if (!would_block())
            return std::unexpected(Error::Failed);
        VORBLIN_TRY(wait_ready(fd, POLLIN, std::nullopt));
    }
}

void ignore_sigpipe() noexcept
{
    (void)std::signal(SIGPIPE, SIG_IGN);
}

std::expected<void, Error> write_all(int fd, std::string_view bytes) noexcept
{
    return write_loop(fd, bytes, std::nullopt);
}

std::expected<void, Error> write_all(int fd, std::string_view bytes, Deadline deadline) noexcept
{
    return write_loop(fd, bytes, deadline);
}

std::expected<void, Error> read_exact(int fd, std::span<char> into, Deadline deadline) noexcept
{
    while (!into.empty()) {
        VORBLIN_TRY(wait_ready(fd, POLLIN, deadline));
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n > 0)
            into = into.subspan(static_cast<std::size_t>(n));
        else if (n == 0)
            return std::unexpected(Error::Closed);
        else if (errno != EINTR && !would_block())
            return std::unexpected(Error::Failed);
    }
    return {};
}

std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t limit)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(Error::Failed);
    auto text = read_all(fd.get(), limit);
    // Closing must not overwrite the errno of a failed read.
    const int error = errno;
    fd.reset();
    errno = error;
    return text;
}

}  // namespace vorblin::shell::io
