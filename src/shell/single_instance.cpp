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

#include "shell/expected.hpp"
#include "shell/io.hpp"
#include "shell/platform.hpp"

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

struct Candidate {
    std::filesystem::path dir;
    bool create_parent;  // the user's cache directory may not exist yet
};

// Where the guard may live, best first. Every launch of this user walks the same list under
// the same conditions, so the running instance and later launches meet in the same place.
std::vector<Candidate> candidate_dirs(std::string_view identifier)
{
    std::vector<Candidate> dirs;
    if (auto base = platform::private_runtime_dir())
        dirs.push_back({ *base / identifier, false });
    // /tmp is sticky, so no other user can rename or remove the directory once it is ours.
    dirs.push_back(
        { std::filesystem::path("/tmp") / (std::string(identifier) + "-" + std::to_string(::getuid())),
            false });
    if (auto cache = platform::user_cache_dir())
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

void pause_ms(int ms)
{
    (void)::poll(nullptr, 0, ms);
}

enum class Ack { Received, Closed, Silent };

// The running instance's answer to a launch: its acknowledgement, the connection closed
// without one (the instance let go of it, as it does on its way out), or nothing in time.
Ack wait_for_ack(int fd, Clock::time_point deadline)
{
    char ack = 0;
    auto read = io::read_exact(fd, std::span(&ack, 1), deadline);
    if (read)
        return ack == ack_byte ? Ack::Received : Ack::Closed;
    return read.error() == io::Error::TimedOut ? Ack::Silent : Ack::Closed;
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

}  // namespace

Launch current_launch()
{
    Launch launch;
    launch.args = platform::own_arguments();
    std::error_code error;
    auto cwd = std::filesystem::current_path(error);
    if (!error)
        launch.cwd = cwd.string();
    // GTK's library constructor takes the startup id out of the environment before main() runs,
    // for a display this process never opens: what was handed to us is the value at start.
    auto tokens = platform::launch_tokens();
    launch.activation_token = std::move(tokens.activation_token);
    launch.startup_id = std::move(tokens.startup_id);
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
        guard.dir_ = VORBLIN_TRY(choose_dir(identifier));
    }

    guard.lock_ = open_lock(guard.dir_ / lock_name);
    if (!guard.lock_)
        return fail("Die Sperrdatei für den Einzelstart konnte nicht geöffnet werden");
    if (!guard.try_lock()) {
        if (errno == EWOULDBLOCK)
            return guard;  // another instance runs: this one is a later launch
        return fail("Die Sperrdatei für den Einzelstart konnte nicht gesperrt werden");
    }
    VORBLIN_TRY(guard.listen());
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
    UniqueFd listener(platform::local_stream_socket());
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
    UniqueFd poller(platform::readiness_set());
    UniqueFd timer(platform::deadline_timer());
    if (!poller || !timer)
        return fail("Der Anschluss für den Einzelstart konnte nicht eingerichtet werden");
    for (int fd : { listener_.get(), timer.get() }) {
        if (!platform::watch_readable(poller.get(), fd))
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
            VORBLIN_TRY(listen());
            return HandOver::TookOver;
        }
        if (Clock::now() >= leave_deadline)
            return fail(no_answer);

        UniqueFd fd(platform::local_stream_socket());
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
        if (platform::peer_uid(fd.get()) != ::getuid())
            return fail(no_answer);
        const auto deadline = Clock::now() + timeout;
        if (!io::write_all(fd.get(), frame, deadline)) {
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
    platform::unwatch(poller_.get(), fd);
    peers_.erase(fd);
    arrival_.erase(std::remove(arrival_.begin(), arrival_.end(), fd), arrival_.end());
}

void InstanceGuard::arm_timer()
{
    std::optional<Clock::time_point> first;
    for (const auto& [fd, peer] : peers_)
        first = std::min(first.value_or(Clock::time_point::max()), peer.deadline);
    (void)platform::arm_deadline_timer(timer_.get(), first);
}

std::optional<Launch> InstanceGuard::accept()
{
    if (!primary_ || !poller_)
        return std::nullopt;
    for (int round = 0; round < 8; ++round) {
        int ready[16];
        int n = platform::ready_descriptors(poller_.get(), ready);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        bool changed = false;
        for (int i = 0; i < n; ++i) {
            const int fd = ready[i];
            if (fd == listener_.get()) {
                for (;;) {
                    UniqueFd peer(platform::accept_connection(listener_.get()));
                    if (!peer) {
                        if (errno == EINTR || errno == ECONNABORTED)
                            continue;
                        break;
                    }
                    // The directory already keeps other users out; this holds even if it did not.
                    if (platform::peer_uid(peer.get()) != ::getuid())
                        continue;
                    if (peers_.size() >= max_peers)
                        drop(arrival_.front());
                    if (!platform::watch_readable(poller_.get(), peer.get()))
                        continue;
                    const int key = peer.get();
                    arrival_.push_back(key);
                    peers_.emplace(key, Peer { std::move(peer), Clock::now() + peer_time_limit, {} });
                    changed = true;
                }
            } else if (fd == timer_.get()) {
                platform::consume_deadline_timer(timer_.get());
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
                    (void)platform::send_some(fd, &ack_byte, 1, true);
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
