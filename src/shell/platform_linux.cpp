// The Linux implementation of platform.hpp: the only file of the shell, the backend and the
// tools that names a Linux-only header, system call or path under /proc and /sys.
#include "shell/platform.hpp"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include "shell/fd.hpp"

namespace vorblin::platform {

namespace {

// Reads to the end of the stream, since /proc files report a size of zero; a file that cannot be
// opened gives an empty string.
std::string read_whole(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The NUL-separated list of /proc/.../cmdline and /environ.
std::vector<std::string> split_nul(const std::string& all)
{
    // A NUL ends each item: "a", NUL, NUL, "b", NUL gives "a", "" and "b", so empty arguments stay
    // and the last NUL adds nothing.
    std::vector<std::string> items;
    for (std::size_t start = 0; start < all.size();) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        items.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return items;
}

// Unset, empty and relative values all give nullopt; an empty one starts with its NUL, not a
// slash.
std::optional<std::filesystem::path> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || *value != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

// Direct system calls: the glibc wrappers of these are declared without C linkage in some
// releases, and older ones have none.
int pidfd_open(pid_t pid) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int pidfd, int signal) noexcept
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

std::optional<uid_t> peer_uid(int socket)
{
    ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    return cred.uid;
}

// An accepted socket does not inherit the listener's non-blocking flag on Linux, so both flags are
// asked for here.
int accept_connection(int listener)
{
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int local_stream_socket()
{
    return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int tcp_socket()
{
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool is_listening_local_socket(int fd)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 1)
        return false;
    // getsockopt wrote a size into length, so it is set afresh. The family test follows because a
    // listening TCP socket passes the first one.
    length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) == 0 && value == AF_UNIX;
}

ssize_t send_some(int socket, const void* data, std::size_t size, bool dont_wait)
{
    return ::send(socket, data, size, dont_wait ? MSG_DONTWAIT : 0);
}

std::optional<std::filesystem::path> home_dir()
{
    if (auto home = absolute_env("HOME"))
        return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no bound. The strings of entry point into this buffer, so the
    // path must be built while it lives.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir == '/')
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> private_runtime_dir()
{
    auto value = absolute_env("XDG_RUNTIME_DIR");
    struct stat st { };
    // lstat refuses a symbolic link even to a good directory. The mask covers group and others:
    // 0700 leaves 0 and passes, 0750 leaves 050 and fails.
    if (!value || ::lstat(value->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0)
        return std::nullopt;
    return value;
}

std::optional<std::filesystem::path> user_cache_dir()
{
    if (auto cache = absolute_env("XDG_CACHE_HOME"))
        return cache;
    auto home = home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".cache";
}

std::expected<std::filesystem::path, std::string> user_data_dir()
{
    if (auto data = absolute_env("XDG_DATA_HOME"))
        return *data;
    auto home = home_dir();
    if (!home)
        return std::unexpected(std::string("Home-Verzeichnis nicht gefunden"));
    return *home / ".local" / "share";
}

std::vector<std::string> own_arguments()
{
    return split_nul(read_whole("/proc/self/cmdline"));
}

std::optional<std::string> startup_variable(std::string_view name)
{
    if (const char* value = std::getenv(std::string(name).c_str()))
        return std::string(value);
    // What the process was started with stays where the kernel keeps it.
    const std::string prefix = std::string(name) + "=";
    for (auto& entry : split_nul(read_whole("/proc/self/environ")))
        if (entry.starts_with(prefix))
            return entry.substr(prefix.size());
    return std::nullopt;
}

LaunchTokens launch_tokens()
{
    return { startup_variable("XDG_ACTIVATION_TOKEN").value_or(""),
        startup_variable("DESKTOP_STARTUP_ID").value_or("") };
}

std::expected<std::filesystem::path, std::string> executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(std::string("Der Pfad des Programms ist nicht ermittelbar"));
    return path;
}

bool display_named() noexcept
{
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY" })
        if (const char* value = std::getenv(name); value && *value)
            return true;
    return false;
}

void return_large_blocks_when_freed() noexcept
{
    // Setting the bound also ends glibc's moving of it.
    (void)::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
}

void set_process_name(const char* name)
{
    (void)::prctl(PR_SET_NAME, name);
}

// The source is left with -1 in both fields, so its destructor closes nothing and its signal()
// fails.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pin_(std::exchange(other.pin_, -1))
{
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    // Without this test, a move onto itself would close the pin and keep its stale number.
    if (this != &other) {
        if (pin_ >= 0)
            ::close(pin_);
        pid_ = std::exchange(other.pid_, -1);
        pin_ = std::exchange(other.pin_, -1);
    }
    return *this;
}

ProcessHandle::~ProcessHandle()
{
    if (pin_ >= 0)
        ::close(pin_);
}

ProcessHandle ProcessHandle::open(pid_t pid) noexcept
{
    // A failed pidfd_open puts its -1 into pin_, the unpinned state, and leaves errno for the
    // caller. The id is kept either way.
    return ProcessHandle(pid, pidfd_open(pid));
}

bool ProcessHandle::signal(int signal) const noexcept
{
    // No fallback to kill() when the pin fails: the id may belong to another process by then.
    if (pin_ >= 0)
        return pidfd_send_signal(pin_, signal) == 0;
    // Never 0 or negative: kill() would reach a whole process group.
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

ProcessHandle ProcessHandle::copy() const noexcept
{
    // The copy is numbered 3 or higher, clear of the standard streams. A failed fcntl gives -1,
    // the unpinned state.
    return ProcessHandle(pid_, pin_ >= 0 ? ::fcntl(pin_, F_DUPFD_CLOEXEC, 3) : -1);
}

std::optional<ProcessFacts> process_facts(pid_t pid)
{
    if (pid <= 0)
        return std::nullopt;
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    // The name in brackets may hold blanks and brackets itself, so the fields are counted from
    // its last bracket.
    const std::string text = read_whole(dir / "stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // For "42 (a) b) S 1 42" the last bracket is the one after b, and the rest splits into "S",
    // "1" and "42".
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // fields[0] is field 3 (state), so field 22 (starttime) is fields[19].
    if (fields.size() < 20 || fields[0].empty())
        return std::nullopt;
    ProcessFacts facts;
    facts.ended = fields[0].front() == 'Z' || fields[0].front() == 'X';
    const auto& start = fields[19];
    if (std::from_chars(start.data(), start.data() + start.size(), facts.start_ticks).ec != std::errc())
        return std::nullopt;
    struct stat info { };
    // The owner of /proc/PID stands for the process's user. A process collected since the first
    // read fails here and gives nullopt.
    if (::stat(dir.c_str(), &info) != 0)
        return std::nullopt;
    facts.uid = info.st_uid;
    facts.argv = split_nul(read_whole(dir / "cmdline"));
    return facts;
}

namespace {

// The kernel's number for a TCP socket in the listening state (TCP_LISTEN of its tcp_states).
constexpr unsigned tcp_listen_state = 10;

// One family's listeners on `port` from a sock_diag dump, appended to `found`; 0 or an errno.
int dump_listeners(int family, std::uint16_t port, std::vector<TcpListener>& found)
{
    // Asks for all listening sockets of the family and picks out the port below, as the request
    // names none. The answer is a run of datagrams, each holding one or more messages, until
    // NLMSG_DONE; entries found before an error stay in the list.
    shell::UniqueFd socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket)
        return errno;
    const int fd = socket.get();
    // A kernel that never answers must not hold the start.
    timeval limit { .tv_sec = 2, .tv_usec = 0 };
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states: 1 << 10 is 1024, the listening state alone.
    message.request.idiag_states = 1U << tcp_listen_state;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return errno;

    alignas(nlmsghdr) char buffer[32 * 1024];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // An expired receive timeout arrives as EAGAIN and is renamed here. The two seconds
            // apply to each recv, not to the whole dump.
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        if (got == 0)
            return EPROTO;
        const auto total = static_cast<std::size_t>(got);
        std::size_t next = 0;
        for (std::size_t offset = 0; offset + sizeof(nlmsghdr) <= total; offset = next) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            // A length below the header's, such as 0, would keep the loop in place; one past the
            // received bytes would read beyond them.
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset)
                return EPROTO;
            // Messages are aligned to 4 bytes: one of 70 bytes puts the next 72 on. Set before the
            // checks, so that each continue below moves on.
            next = offset + NLMSG_ALIGN(header->nlmsg_len);
            const char* payload = buffer + offset + NLMSG_HDRLEN;
            if (header->nlmsg_type == NLMSG_DONE)
                return 0;
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return EPROTO;
                const auto* error = reinterpret_cast<const nlmsgerr*>(payload);
                // The kernel sends a negative errno: -2 becomes 2, the ENOENT that tcp_listeners
                // looks for. A 0 acknowledges without giving the list, hence EPROTO.
                return error->error < 0 ? -error->error : EPROTO;
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY
                || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* entry = reinterpret_cast<const inet_diag_msg*>(payload);
            if (ntohs(entry->id.idiag_sport) != port)
                continue;
            TcpListener listener;
            listener.socket = entry->idiag_inode;
            listener.uid = entry->idiag_uid;
            listener.ipv6 = entry->idiag_family == AF_INET6;
            // An IPv4 address fills 4 of the 16 bytes; the others keep their initial zeros.
            std::memcpy(listener.address.data(), entry->id.idiag_src, listener.ipv6 ? 16 : 4);
            found.push_back(listener);
        }
    }
}

}  // namespace

std::expected<std::vector<TcpListener>, int> tcp_listeners(std::uint16_t port)
{
    std::vector<TcpListener> found;
    // Both families append to one list; an error that is not excused below discards what the other
    // had found.
    for (int family : { AF_INET, AF_INET6 }) {
        const int error = dump_listeners(family, port, found);
        // A kernel built without IPv6 has no such listeners to tell of.
        if (error != 0 && !(family == AF_INET6 && (error == ENOENT || error == EAFNOSUPPORT)))
            return std::unexpected(error);
    }
    return found;
}

std::expected<std::vector<std::uint64_t>, int> open_sockets(pid_t pid)
{
    if (pid <= 0)
        return std::unexpected(ESRCH);
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(dir.c_str());
    // No directory means no process; other errors pass through, such as EACCES for another user's
    // process.
    if (!listing)
        return std::unexpected(errno == ENOENT ? ESRCH : errno);
    std::vector<std::uint64_t> sockets;
    constexpr std::string_view prefix = "socket:[";
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const std::string link = dir + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        // A descriptor may close between readdir and readlink; it is left out and the listing goes
        // on.
        if (length <= 0)
            continue;
        std::string_view text(target, static_cast<std::size_t>(length));
        if (!text.starts_with(prefix) || !text.ends_with(']'))
            continue;
        // For "socket:[12345]", 14 characters less the 8 of the prefix and 1 bracket leave the 5
        // of "12345".
        text = text.substr(prefix.size(), text.size() - prefix.size() - 1);
        std::uint64_t inode = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), inode);
        if (error == std::errc() && end == text.data() + text.size())
            sockets.push_back(inode);
    }
    ::closedir(listing);
    return sockets;
}

int close_others_at_spawn(posix_spawn_file_actions_t& actions, posix_spawnattr_t&)
{
    // The actions run in the order added, so a dup2 from descriptor 7 onto 1 must already be in
    // the list: this one closes 7 in the child.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

bool cloexec_pipe(int (&fds)[2], bool nonblocking) noexcept
{
    return ::pipe2(fds, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0)) == 0;
}

bool tie_to_parent(pid_t parent, int signal) noexcept
{
    // The order matters: a parent that ended before the prctl sends no signal, but getppid() then
    // names another process. One that ends later triggers the signal.
    return ::prctl(PR_SET_PDEATHSIG, signal) == 0 && ::getppid() == parent;
}

void close_descriptors_except(int lowest, int keep) noexcept
{
    const auto low = static_cast<unsigned>(lowest);
    bool closed;
    if (keep < lowest) {
        closed = ::syscall(SYS_close_range, low, ~0U, 0U) == 0;
    } else {
        const auto kept = static_cast<unsigned>(keep);
        // With lowest 3 and keep 7 this closes 3 to 6, and the next call 8 upward. With keep equal
        // to lowest the first range is empty and would fail with EINVAL, so it is skipped.
        closed = kept == low || ::syscall(SYS_close_range, low, kept - 1, 0U) == 0;
        closed = closed && ::syscall(SYS_close_range, kept + 1, ~0U, 0U) == 0;
    }
    if (closed)
        return;
    // A kernel without close_range.
    for (int fd = lowest; fd < 4096; ++fd)
        if (fd != keep)
            (void)::close(fd);
}

int deadline_timer()
{
    return ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

bool arm_deadline_timer(int timer, std::optional<std::chrono::steady_clock::time_point> deadline)
{
    itimerspec when {};
    if (deadline) {
        // steady_clock is CLOCK_MONOTONIC on Linux, so its time points serve as absolute times.
        auto since = deadline->time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        when.it_value.tv_sec = seconds.count();
        // What is left after the whole seconds: 12.5 s gives tv_sec 12 and tv_nsec 500000000.
        when.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
        // All zero would disarm it: a deadline at the clock's origin has passed long ago.
        if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) {
            // One nanosecond past the origin is long over, so the timer expires at once. Negative
            // times end here too; timerfd_settime would refuse them.
            when.it_value.tv_sec = 0;
            when.it_value.tv_nsec = 1;
        }
    }
    return ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

int readiness_set()
{
    return ::epoll_create1(EPOLL_CLOEXEC);
}

bool watch_readable(int set, int fd)
{
    epoll_event event {};
    // Level-triggered, as EPOLLET is not set: a descriptor is reported on each call until it is
    // read empty. EPOLLRDHUP adds the peer closing its sending side.
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    return ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

void unwatch(int set, int fd)
{
    (void)::epoll_ctl(set, EPOLL_CTL_DEL, fd, nullptr);
}

int ready_descriptors(int set, std::span<int> ready)
{
    epoll_event events[16];
    // At most 16 come back per call: room for 40 gives 16, room for 4 gives 4. Those left over
    // stay ready for the next call.
    const int room = static_cast<int>(std::min<std::size_t>(ready.size(), std::size(events)));
    const int n = ::epoll_wait(set, events, room, 0);
    for (int i = 0; i < n; ++i)
        ready[static_cast<std::size_t>(i)] = events[i].data.fd;
    return n;
}

void consume_deadline_timer(int timer)
{
    // A timerfd gives its count as 8 bytes, and reading it makes the timer unreadable until the
    // next expiry. With nothing expired the read fails at once, since deadline_timer made it
    // non-blocking.
    std::uint64_t expirations = 0;
    (void)!::read(timer, &expirations, sizeof expirations);
}

}  // namespace vorblin::platform
