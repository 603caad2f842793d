// The instance guard across exec(): the small entry program takes the guard before anything of
// the toolkit is loaded and hands it to the program it becomes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "shell/expected.hpp"
#include "shell/platform.hpp"
#include "shell/single_instance.hpp"

namespace vorblin::shell {

namespace {

std::unexpected<std::string> refused(const char* what)
{
    return std::unexpected(std::string("Die übernommene Einzelstart-Sperre ist ungültig: ") + what);
}

bool set_close_on_exec(int fd, bool on)
{
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
        return false;
    flags = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    return ::fcntl(fd, F_SETFD, flags) == 0;
}

// A listening Unix stream socket bound to a path in `dir`.
bool listens_in(int fd, const std::filesystem::path& dir)
{
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    if (!platform::is_listening_local_socket(fd))
        return false;
    sockaddr_un address {};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path))
        return false;
    const std::filesystem::path bound(
        std::string(address.sun_path, ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path))));
    return bound.parent_path() == dir;
}

}  // namespace

std::expected<InstanceGuard::Inherited, std::string> InstanceGuard::keep_across_exec()
{
    if (!primary_ || !lock_ || !listener_)
        return std::unexpected(std::string("Diese Instanz hält die Einzelstart-Sperre nicht"));
    if (!set_close_on_exec(lock_.get(), false) || !set_close_on_exec(listener_.get(), false)) {
        (void)set_close_on_exec(lock_.get(), true);
        (void)set_close_on_exec(listener_.get(), true);
        return std::unexpected(std::string("Die Einzelstart-Sperre lässt sich nicht weitergeben"));
    }
    return Inherited { lock_.get(), listener_.get(), dir_ };
}

std::expected<InstanceGuard, std::string> InstanceGuard::adopt(const Inherited& inherited)
{
    // Descriptors 0 to 2 are the standard streams, never the guard's.
    if (inherited.lock_fd <= 2 || inherited.listen_fd <= 2 || inherited.lock_fd == inherited.listen_fd)
        return refused("Deskriptoren");
    struct stat st { };
    if (::fstat(inherited.lock_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        return refused("Sperrdatei");
    if (!listens_in(inherited.listen_fd, inherited.dir))
        return refused("Anschluss");
    // flock() on the open file that already holds the lock succeeds; on any other it fails.
    int rc;
    do {
        rc = ::flock(inherited.lock_fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return refused("Sperre");
    // From here on they are ours again, and no child of this program may inherit them.
    if (!set_close_on_exec(inherited.lock_fd, true) || !set_close_on_exec(inherited.listen_fd, true))
        return refused("Deskriptoren");
    const int status = ::fcntl(inherited.listen_fd, F_GETFL);
    if (status < 0 || ::fcntl(inherited.listen_fd, F_SETFL, status | O_NONBLOCK) != 0)
        return refused("Anschluss");

    InstanceGuard guard;
    guard.primary_ = true;
    guard.dir_ = inherited.dir;
    guard.lock_ = UniqueFd(inherited.lock_fd);
    guard.listener_ = UniqueFd(inherited.listen_fd);
    VORBLIN_TRY(guard.watch());
    return guard;
}

}  // namespace vorblin::shell
