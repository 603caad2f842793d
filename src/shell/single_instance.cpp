#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorblin::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* lock_name = "instance.lock";
constexpr const char* socket_name = "instance.sock";
// A launch carries a working directory and a few arguments; anything larger is not ours.
constexpr std::uint32_t max_message = 64 * 1024;
// How long the running instance waits for a connected peer to send its launch. The peer
// writes at once after connecting, so this only bounds a stuck or hostile peer, and keeps
// the event loop that calls accept() responsive.
constexpr std::chrono::milliseconds peer_read_timeout(500);
constexpr char ack_byte = 0x06;

std::unexpected<std::string> fail(const char* message)
{
    return std::unexpected(std::string(message));
}

// Checks the directory through a descriptor opened without following links, so that what
// is checked is what a symlink planted in its place could not redirect.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Das Verzeichnis für den Einzelstart konnte nicht angelegt werden");
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("Das Verzeichnis für den Einzelstart ist kein Verzeichnis");
    if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
        return fail("Das Verzeichnis für den Einzelstart gehört einem anderen Benutzer "
                    "oder ist für andere zugänglich");
    return {};
}

// $XDG_RUNTIME_DIR only when it is what the base-directory rules promise: an absolute path
// to a directory of this user that nobody else may enter. Otherwise it is ignored.
std::optional<std::filesystem::path> runtime_dir()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (!value || *value != '/')
        return std::nullopt;
    struct stat st { };
    if (::lstat(value, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0)
        return std::nullopt;
    return std::filesystem::path(value);
}

std::filesystem::path default_dir(std::string_view identifier)
{
    if (auto base = runtime_dir())
        return *base / identifier;
    // /tmp is sticky, so no other user can rename or remove the directory once it is ours.
    return std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid()));
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& dir)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / socket_name).string();
    if (path.size() >= sizeof addr.sun_path)
        return fail("Der Pfad für den Einzelstart ist zu lang");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false on timeout, error or hang-up alone.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p { fd, events, 0 };
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return (p.revents & events) != 0;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

bool read_exact(int fd, char* data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        if (!wait_for(fd, POLLIN, deadline))
            return false;
        ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        if (!wait_for(fd, POLLOUT, deadline))
            return false;
        ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The frame: a 4-byte big-endian length, then the working directory and each argument,
// every one ended by a NUL. Neither can contain a NUL, so the bytes pass unchanged, whatever
// their encoding.
std::string encode(const Launch& launch)
{
    std::string payload = launch.cwd;
    payload += '\0';
    for (const auto& arg : launch.args) {
        payload += arg;
        payload += '\0';
    }
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    return frame + payload;
}

std::optional<Launch> decode(const std::string& payload)
{
    if (payload.empty() || payload.back() != '\0')
        return std::nullopt;
    Launch launch;
    std::size_t start = payload.find('\0');
    launch.cwd = payload.substr(0, start);
    for (++start; start < payload.size();) {
        std::size_t end = payload.find('\0', start);
        launch.args.push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    return launch;
}

std::optional<uid_t> peer_uid(int fd)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

}  // namespace

std::expected<InstanceGuard, std::string> InstanceGuard::acquire(
    std::string_view identifier, std::optional<std::filesystem::path> dir)
{
    InstanceGuard guard;
    guard.dir_ = dir ? *dir : default_dir(identifier);
    if (auto ok = ensure_private_dir(guard.dir_); !ok)
        return std::unexpected(ok.error());
    auto addr = socket_address(guard.dir_);
    if (!addr)
        return std::unexpected(addr.error());

    const auto lock_path = guard.dir_ / lock_name;
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock)
        return fail("Die Sperrdatei für den Einzelstart konnte nicht geöffnet werden");
    int rc;
    do {
        rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            return guard;  // another instance runs: this one is a later launch
        return fail("Die Sperrdatei für den Einzelstart konnte nicht gesperrt werden");
    }

    // Holding the lock proves that no other instance listens, so a socket left by a crashed
    // one can go.
    if (::unlink(addr->sun_path) != 0 && errno != ENOENT)
        return fail("Der alte Anschluss für den Einzelstart konnte nicht entfernt werden");
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0
        || ::listen(listener.get(), 16) != 0)
        return fail("Der Anschluss für den Einzelstart konnte nicht eingerichtet werden");

    guard.primary_ = true;
    guard.lock_ = std::move(lock);
    guard.listener_ = std::move(listener);
    return guard;
}

std::expected<void, std::string> InstanceGuard::hand_over(
    const Launch& launch, std::chrono::milliseconds timeout)
{
    if (primary_)
        return fail("Diese Instanz ist selbst die laufende");
    const std::string frame = encode(launch);
    if (frame.size() - 4 > max_message)
        return fail("Die Startangaben sind zu lang für die Übergabe");
    auto addr = socket_address(dir_);
    if (!addr)
        return std::unexpected(addr.error());

    const std::string no_answer = "Vorblin läuft bereits, antwortet aber nicht";
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return std::unexpected(no_answer);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            // The running instance may be between taking the lock and listening, or its
            // backlog may be full: try again until the deadline.
            if ((errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR)
                && remaining_ms(deadline) > 0) {
                ::poll(nullptr, 0, std::min(20, remaining_ms(deadline)));
                continue;
            }
            return std::unexpected(no_answer);
        }
        char ack = 0;
        if (!write_all(fd.get(), frame.data(), frame.size(), deadline)
            || !read_exact(fd.get(), &ack, 1, deadline) || ack != ack_byte)
            return std::unexpected(no_answer);
        return {};
    }
}

std::optional<Launch> InstanceGuard::accept()
{
    if (!primary_ || !listener_)
        return std::nullopt;
    UniqueFd peer;
    do {
        peer.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    } while (!peer && errno == EINTR);
    if (!peer)
        return std::nullopt;
    // The directory already keeps other users out; the peer check holds even if it did not.
    if (peer_uid(peer.get()) != ::getuid())
        return std::nullopt;

    const auto deadline = Clock::now() + peer_read_timeout;
    unsigned char header[4];
    if (!read_exact(peer.get(), reinterpret_cast<char*>(header), sizeof header, deadline))
        return std::nullopt;
    const std::uint32_t size = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16)
        | (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
    if (size == 0 || size > max_message)
        return std::nullopt;
    std::string payload(size, '\0');
    if (!read_exact(peer.get(), payload.data(), payload.size(), deadline))
        return std::nullopt;
    auto launch = decode(payload);
    if (!launch)
        return std::nullopt;
    // The launch counts as delivered even if the peer is gone before it reads the answer.
    (void)write_all(peer.get(), &ack_byte, 1, deadline);
    return launch;
}

InstanceGuard::~InstanceGuard()
{
    // Only while the lock is still held (members close after this body) is the socket surely
    // ours to remove; a moved-from guard holds nothing.
    if (primary_ && lock_ && listener_)
        (void)::unlink((dir_ / socket_name).c_str());
}

}  // namespace vorblin::shell
