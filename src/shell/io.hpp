// Reading and writing all of a descriptor: the loops that every caller would otherwise write
// again, with one convention. Every function retries EINTR and, on a non-blocking descriptor,
// waits with poll() where it would otherwise get EAGAIN. On failure errno is left as the failing
// call set it, so that a caller can still tell EPIPE from ENOSPC.
//
// SIGPIPE has one policy: every program of ours ignores it from its first line (ignore_sigpipe),
// so that a write to a pipe or socket whose reader has gone fails with EPIPE, and every write
// handles that error. Children start with the default action again (backend::spawn). Nothing
// here is safe to call in a forked child before exec: read_all and read_file allocate.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace vorblin::shell::io {

enum class Error {
    Failed,    // a call failed (errno says why)
    TooLarge,  // more than the limit arrived
    TimedOut,  // the deadline passed first
    Closed,    // the end of the input came before everything asked for
};

using Deadline = std::chrono::steady_clock::time_point;

// The SIGPIPE policy above, for the first line of a program's main().
void ignore_sigpipe() noexcept;

// For read_all and read_file: as much as comes.
inline constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

// Everything up to the end of the input. TooLarge as soon as more than `limit` bytes came.
std::expected<std::string, Error> read_all(int fd, std::size_t limit);

// Every byte of `bytes`, however many calls it takes. Allocates nothing.
std::expected<void, Error> write_all(int fd, std::string_view bytes) noexcept;

// The same, giving up at `deadline`. On a socket each write is non-blocking; any other
// descriptor must be non-blocking itself for a write never to wait past the deadline.
std::expected<void, Error> write_all(int fd, std::string_view bytes, Deadline deadline) noexcept;

// Exactly `into.size()` bytes, or Closed when the input ends before, or TimedOut at `deadline`.
std::expected<void, Error> read_exact(int fd, std::span<char> into, Deadline deadline) noexcept;

// The whole file (by reading to its end, so that files whose size says nothing, such as those
// of /proc, come whole too). TooLarge past `limit`.
std::expected<std::string, Error> read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vorblin::shell::io
