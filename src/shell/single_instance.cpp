#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vorblin::shell {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* lock_name = "instance.lock";
constexpr const char* socket_name = "instance.sock";
// A launch carries a working directory and a few arguments; anything larger is not ours.
constexpr std::uint32_t max_message = 64 * 1024;
// How long a connected peer may take to send its whole launch. The peer writes at once after
// connecting, so this only bounds a stuck or hostile peer; the event loop never waits for it.
constexpr std::chrono::milliseconds peer_time_limit(2000);
// Connections that are read side by side; beyond this the oldest goes first.
constexpr std::size_t max_peers = 32;
constexpr char ack_byte = 0x06;
// A launch that carries more than arguments and directory starts with this element. Older
// peers put the working directory first, which is absolute or empty, never this; an older
// running instance takes the extra elements for arguments, which it ignores.
constexpr std::string_view launch_v2 = "\x1bvorblin-launch-2";

const char* const no_answer = "Vorblin läuft bereits, antwortet aber nicht";

std::unexpected<std::string> fail(const char* message)
{
    return std::unexpected(std::string(message));
}

std::optional<sockaddr_un> socket_address(const std::filesystem::path& dir)
{
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / socket_name).string();
    if (path.size() >= sizeof addr.sun_path)
        return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

enum class DirCheck { Private, Foreign, Unusable };

// Creates the directory if needed and makes sure that only this user controls it. Checked
// through a descriptor opened without following links, so that a symlink planted in its place
// cannot redirect what is checked or repaired. A directory of our own that others may enter
// is closed again: whatever they left in it is checked where it is used.
DirCheck make_private(const std::filesystem::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return DirCheck::Unusable;
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st { };
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return DirCheck::Unusable;
    if (st.st_uid != ::getuid())
        return DirCheck::Foreign;
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return DirCheck::Unusable;
    return DirCheck::Private;
}

std::optional<std::filesystem::path> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || *value != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// $XDG_RUNTIME_DIR only when it is what the base-directory rules promise: an absolute path
// to a directory of this user that nobody else may enter. Otherwise it is ignored.
std::optional<std::filesystem::path> runtime_dir()
{
    auto value = absolute_env("XDG_RUNTIME_DIR");
    struct stat st { };
    if (!value || ::lstat(value->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0)
        return std::nullopt;
    return value;
}

std::optional<std::filesystem::path> cache_dir()
{
    if (auto cache = absolute_env("XDG_CACHE_HOME"))
        return cache;
    auto home = absolute_env("HOME");
    if (!home) {
        if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir == '/')
            home = std::filesystem::path(entry->pw_dir);
    }
    if (!home)
        return std::nullopt;
    return *home / ".cache";
}

struct Candidate {
    std::filesystem::path dir;
    bool create_parent;  // the user's cache directory may not exist yet
};

// Where the guard may live, best first. Every launch of this user walks the same list under
// the same conditions, so the running instance and later launches meet in the same place.
std::vector<Candidate> candidate_dirs(std::string_view identifier)
{
    std::vector<Candidate> dirs;
    if (auto base = runtime_dir())
        dirs.push_back({ *base / identifier, false });
    // /tmp is sticky, so no other user can rename or remove the directory once it is ours.
    dirs.push_back(
        { std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid())),
            false });
    if (auto cache = cache_dir())
        dirs.push_back({ *cache / identifier, true });
    return dirs;
}

std::expected<std::filesystem::path, std::string> choose_dir(std::string_view identifier)
{
    for (const auto& [dir, create_parent] : candidate_dirs(identifier)) {
        if (!socket_address(dir))
            continue;  // too long for a socket address
        if (create_parent) {
            std::error_code error;
            if (std::filesystem::create_directories(dir.parent_path(), error))
                (void)::chmod(dir.parent_path().c_str(), 0700);
        }
        if (make_private(dir) == DirCheck::Private)
            return dir;
    }
    return fail("Kein privates Verzeichnis für den Einzelstart verfügbar");
}

int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

void pause_ms(int ms)
{
    (void)::poll(nullptr, 0, ms);
}

// Waits for `events` on `fd` until the deadline; false on timeout or error. A hang-up counts
// as readiness, so that the read that follows sees the end.
bool wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p { fd, events, 0 };
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0)
            return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (n == 0 || errno != EINTR)
            return false;
    }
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

enum class Ack { Received, Closed, Silent };

// The running instance's answer to a launch: its acknowledgement, the connection closed
// without one (the instance let go of it, as it does on its way out), or nothing in time.
Ack wait_for_ack(int fd, Clock::time_point deadline)
{
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline))
            return Ack::Silent;
        char ack = 0;
        ssize_t n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
        if (n == 1)
            return ack == ack_byte ? Ack::Received : Ack::Closed;
        if (n == 0)
            return Ack::Closed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return Ack::Closed;
    }
}

void append_element(std::string& payload, std::string_view element)
{
    payload += element;
    payload += '\0';
}

// The frame: a 4-byte big-endian length, then NUL-ended elements: the mark of this form, the
// two tokens, the working directory and each argument. None can contain a NUL, so the bytes
// pass unchanged, whatever their encoding.
std::string encode(const Launch& launch)
{
    std::string payload;
    append_element(payload, launch_v2);
    append_element(payload, launch.activation_token);
    append_element(payload, launch.startup_id);
    append_element(payload, launch.cwd);
    for (const auto& arg : launch.args)
        append_element(payload, arg);
    const auto size = static_cast<std::uint32_t>(payload.size());
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i)
        frame[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    return frame + payload;
}

// Takes both forms: the current one, and the working directory and arguments alone that
// earlier versions send.
std::optional<Launch> decode(std::string_view payload)
{
    if (payload.empty() || payload.back() != '\0')
        return std::nullopt;
    std::vector<std::string> elements;
    for (std::size_t start = 0; start < payload.size();) {
        std::size_t end = payload.find('\0', start);
        elements.emplace_back(payload.substr(start, end - start));
        start = end + 1;
    }
    Launch launch;
    std::size_t next = 0;
    if (elements.front() == launch_v2) {
        if (elements.size() < 4)
            return std::nullopt;
        launch.activation_token = std::move(elements[1]);
        launch.startup_id = std::move(elements[2]);
        next = 3;
    }
    launch.cwd = std::move(elements[next]);
    launch.args.assign(std::make_move_iterator(elements.begin() + static_cast<std::ptrdiff_t>(next) + 1),
        std::make_move_iterator(elements.end()));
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

// Opens the lock file, replacing anything there that is not a plain file of our own: while
// the directory was open to others, someone may have put a file of theirs in its place.
UniqueFd open_lock(const std::filesystem::path& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        struct stat st { };
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()
            && st.st_nlink == 1)
            return fd;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            break;
    }
    return UniqueFd();
}

// A variable of the environment the process was started with. GTK's library constructor takes
// the startup id out of the environment before main() runs, for a display this process never
// opens, so what was handed to us is read where the kernel keeps it.
std::string launch_variable(std::string_view name)
{
    if (const char* value = std::getenv(std::string(name).c_str()))
        return value;
    std::ifstream in("/proc/self/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string prefix = std::string(name) + "=";
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        std::string_view entry(all.data() + start, end - start);
        if (entry.starts_with(prefix))
            return std::string(entry.substr(prefix.size()));
        start = end + 1;
    }
    return {};
}

}  // namespace

Launch current_launch()
{
    Launch launch;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        launch.args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (!error)
        launch.cwd = cwd.string();
    launch.activation_token = launch_variable("XDG_ACTIVATION_TOKEN");
    launch.startup_id = launch_variable("DESKTOP_STARTUP_ID");
    return launch;
}

std::expected<InstanceGuard, std::string> InstanceGuard::acquire(
    std::string_view identifier, std::optional<std::filesystem::path> dir)
{
    InstanceGuard guard;
    if (dir) {
        if (!socket_address(*dir))
            return fail("Der Pfad für den Einzelstart ist zu lang");
        switch (make_private(*dir)) {
        case DirCheck::Private:
            break;
        case DirCheck::Foreign:
            return fail("Das Verzeichnis für den Einzelstart gehört einem anderen Benutzer");
        case DirCheck::Unusable:
            return fail("Das Verzeichnis für den Einzelstart ist kein Verzeichnis");
        }
        guard.dir_ = *dir;
    } else {
        auto chosen = choose_dir(identifier);
        if (!chosen)
            return std::unexpected(chosen.error());
        guard.dir_ = std::move(*chosen);
    }

    guard.lock_ = open_lock(guard.dir_ / lock_name);
    if (!guard.lock_)
        return fail("Die Sperrdatei für den Einzelstart konnte nicht geöffnet werden");
    if (!guard.try_lock()) {
        if (errno == EWOULDBLOCK)
            return guard;  // another instance runs: this one is a later launch
        return fail("Die Sperrdatei für den Einzelstart konnte nicht gesperrt werden");
    }
    if (auto listening = guard.listen(); !listening)
        return std::unexpected(listening.error());
    return guard;
}

bool InstanceGuard::try_lock()
{
    int rc;
    do {
        rc = ::flock(lock_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

std::expected<void, std::string> InstanceGuard::listen()
{
    auto addr = socket_address(dir_);
    if (!addr)
        return fail("Der Pfad für den Einzelstart ist zu lang");
    // Holding the lock proves that no other instance listens, so a socket left by a crashed
    // one can go.
    if (::unlink(addr->sun_path) != 0 && errno != ENOENT)
        return fail("Der alte Anschluss für den Einzelstart konnte nicht entfernt werden");
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0
        || ::listen(listener.get(), 64) != 0)
        return fail("Der Anschluss für den Einzelstart konnte nicht eingerichtet werden");
    listener_ = std::move(listener);
    if (auto watching = watch(); !watching) {
        listener_.reset();
        return watching;
    }
    primary_ = true;
    return {};
}

std::expected<void, std::string> InstanceGuard::watch()
{
    UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!poller || !timer)
        return fail("Der Anschluss für den Einzelstart konnte nicht eingerichtet werden");
    for (int fd : { listener_.get(), timer.get() }) {
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &event) != 0)
            return fail("Der Anschluss für den Einzelstart konnte nicht eingerichtet werden");
    }
    poller_ = std::move(poller);
    timer_ = std::move(timer);
    return {};
}

std::expected<HandOver, std::string> InstanceGuard::hand_over(
    const Launch& launch, std::chrono::milliseconds timeout, std::chrono::milliseconds leave_timeout)
{
    if (primary_)
        return fail("Diese Instanz ist selbst die laufende");
    const std::string frame = encode(launch);
    if (frame.size() - 4 > max_message)
        return fail("Die Startangaben sind zu lang für die Übergabe");
    auto addr = socket_address(dir_);
    if (!addr)
        return fail("Der Pfad für den Einzelstart ist zu lang");

    const auto leave_deadline = Clock::now() + leave_timeout;
    for (;;) {
        // The running instance has ended since the last look: this launch takes its place.
        if (lock_ && try_lock()) {
            if (auto listening = listen(); !listening)
                return std::unexpected(listening.error());
            return HandOver::TookOver;
        }
        if (Clock::now() >= leave_deadline)
            return fail(no_answer);

        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return fail(no_answer);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
            // Nobody listens while the lock is held: the instance is on its way out (or, for
            // a moment, on its way in). A full backlog clears as the instance reads.
            if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN || errno == EINTR) {
                pause_ms(20);
                continue;
            }
            return fail(no_answer);
        }
        // The directory keeps other users out; the check holds even if it did not.
        if (peer_uid(fd.get()) != ::getuid())
            return fail(no_answer);
        const auto deadline = Clock::now() + timeout;
        if (!write_all(fd.get(), frame.data(), frame.size(), deadline)) {
            if (Clock::now() >= deadline)
                return fail(no_answer);
            // Closed before it took the launch: the instance stopped listening meanwhile.
            pause_ms(20);
            continue;
        }
        switch (wait_for_ack(fd.get(), deadline)) {
        case Ack::Received:
            return HandOver::Delivered;
        case Ack::Silent:
            return fail(no_answer);
        case Ack::Closed:
            // Let go without an answer: the instance stopped listening meanwhile.
            pause_ms(20);
            continue;
        }
    }
}

void InstanceGuard::drop(int fd)
{
    (void)::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, fd, nullptr);
    peers_.erase(fd);
    arrival_.erase(std::remove(arrival_.begin(), arrival_.end(), fd), arrival_.end());
}

void InstanceGuard::arm_timer()
{
    itimerspec spec {};
    if (!peers_.empty()) {
        auto first = Clock::time_point::max();
        for (const auto& [fd, peer] : peers_)
            first = std::min(first, peer.deadline);
        // steady_clock is CLOCK_MONOTONIC on Linux, so its time points serve as absolute times.
        auto since = first.time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        spec.it_value.tv_sec = seconds.count();
        spec.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
            spec.it_value.tv_nsec = 1;
    }
    (void)::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

std::optional<Launch> InstanceGuard::accept()
{
    if (!primary_ || !poller_)
        return std::nullopt;
    for (int round = 0; round < 8; ++round) {
        epoll_event events[16];
        int n = ::epoll_wait(poller_.get(), events, 16, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        bool changed = false;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener_.get()) {
                for (;;) {
                    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
                    if (!peer) {
                        if (errno == EINTR || errno == ECONNABORTED)
                            continue;
                        break;
                    }
                    // The directory already keeps other users out; this holds even if it did not.
                    if (peer_uid(peer.get()) != ::getuid())
                        continue;
                    if (peers_.size() >= max_peers)
                        drop(arrival_.front());
                    epoll_event event {};
                    event.events = EPOLLIN | EPOLLRDHUP;
                    event.data.fd = peer.get();
                    if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, peer.get(), &event) != 0)
                        continue;
                    const int key = peer.get();
                    arrival_.push_back(key);
                    peers_.emplace(key, Peer { std::move(peer), Clock::now() + peer_time_limit, {} });
                    changed = true;
                }
            } else if (fd == timer_.get()) {
                std::uint64_t expirations = 0;
                (void)::read(timer_.get(), &expirations, sizeof expirations);
                const auto now = Clock::now();
                std::vector<int> late;
                for (const auto& [key, peer] : peers_)
                    if (peer.deadline <= now)
                        late.push_back(key);
                for (int key : late)
                    drop(key);
                changed = true;
            } else if (auto it = peers_.find(fd); it != peers_.end()) {
                auto& peer = it->second;
                bool closed = false;
                char buffer[8192];
                for (;;) {
                    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0) {
                        peer.received.append(buffer, static_cast<std::size_t>(got));
                        if (peer.received.size() > 4 + std::size_t(max_message))
                            break;
                        continue;
                    }
                    if (got < 0 && errno == EINTR)
                        continue;
                    closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                    break;
                }
                std::optional<Launch> launch;
                bool malformed = false;
                const std::string& data = peer.received;
                if (data.size() >= 4) {
                    const auto* header = reinterpret_cast<const unsigned char*>(data.data());
                    const std::uint32_t size = (std::uint32_t(header[0]) << 24)
                        | (std::uint32_t(header[1]) << 16) | (std::uint32_t(header[2]) << 8)
                        | std::uint32_t(header[3]);
                    if (size == 0 || size > max_message || data.size() > 4 + std::size_t(size))
                        malformed = true;
                    else if (data.size() == 4 + std::size_t(size)) {
                        launch = decode(std::string_view(data).substr(4));
                        malformed = !launch;
                    }
                }
                if (launch) {
                    // The launch counts as delivered even if the peer is gone before it reads
                    // the answer; one byte always fits into a fresh connection's buffer.
                    (void)::send(fd, &ack_byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                    drop(fd);
                    arm_timer();
                    return launch;
                }
                if (malformed || closed) {
                    drop(fd);
                    changed = true;
                }
            }
        }
        if (changed)
            arm_timer();
    }
    return std::nullopt;
}

void InstanceGuard::stop_listening()
{
    if (!primary_ || !listener_)
        return;
    // Gone first, so that a later launch finds nobody listening and waits for the lock.
    (void)::unlink((dir_ / socket_name).c_str());
    peers_.clear();
    arrival_.clear();
    listener_.reset();
    timer_.reset();
    poller_.reset();
}

InstanceGuard::~InstanceGuard()
{
    // Only while the lock is still held (members close after this body) is the socket surely
    // ours to remove; a moved-from guard holds nothing.
    if (primary_ && lock_ && listener_)
        (void)::unlink((dir_ / socket_name).c_str());
}

}  // namespace vorblin::shell
