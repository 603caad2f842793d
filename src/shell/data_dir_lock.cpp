/*
 * Locks a data directory by holding an flock on a file inside it. The file is opened or created,
 * checked through its descriptor and then locked; a failing step hands an errno value on, which is
 * sorted into a kind of failure and then into a message. The lock lasts as long as the open
 * descriptor that the returned object owns.
 */
#include "shell/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorblin::shell {

DataDirLockFailure data_dir_lock_failure(int error) noexcept
{
    switch (error) {
    case EWOULDBLOCK:
        return DataDirLockFailure::Busy;
    // ELOOP is what O_NOFOLLOW yields for a link; acquire() also passes ENXIO itself for a file
    // that is not regular.
    case ELOOP:
    case EISDIR:
    case ENXIO:
    case ENOTDIR:
        return DataDirLockFailure::NotAFile;
    case EACCES:
    case EPERM:
        return DataDirLockFailure::NoAccess;
    default:
        return DataDirLockFailure::Failed;
    }
}

std::string data_dir_lock_message(DataDirLockFailure failure, const std::filesystem::path& data_dir)
{
    const std::string lock_file = (data_dir / data_dir_lock_name).string();
    switch (failure) {
    case DataDirLockFailure::Busy:
        return "Vorblin läuft bereits mit dem Datenverzeichnis " + data_dir.string()
            + ", aber in einer anderen Sitzung (anderes Laufzeitverzeichnis oder anderer Benutzer), an die "
              "dieser Start nicht übergeben werden kann. Bitte das laufende Vorblin verwenden oder zuerst "
              "beenden.";
    case DataDirLockFailure::NotAFile:
        return "Die Sperrdatei " + lock_file + " ist keine gewöhnliche Datei";
    case DataDirLockFailure::NoAccess:
        return "Die Sperrdatei " + lock_file + " gehört einem anderen Benutzer";
    case DataDirLockFailure::Failed:
        break;
    }
    return "Das Datenverzeichnis " + data_dir.string() + " kann nicht gesperrt werden";
}

std::expected<DataDirLock, std::string> DataDirLock::acquire(const std::filesystem::path& data_dir)
{
    auto fail = [&](int error) {
        return std::unexpected(data_dir_lock_message(data_dir_lock_failure(error), data_dir));
    };
    const std::filesystem::path path = data_dir / data_dir_lock_name;
    // Not blocking on a pipe that lies in its place.
    UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd)
        return fail(errno);
    // Asks the descriptor, not the path, so that the file checked is the very one locked below.
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return fail(errno);
    if (!S_ISREG(info.st_mode))
        return fail(ENXIO);
    // EACCES is chosen here to select the message about another user's file.
    if (info.st_uid != ::geteuid())
        return fail(EACCES);
    int rc;
    // A signal may interrupt the call, which is then repeated; a lock held elsewhere gives
    // EWOULDBLOCK at once and is reported as Busy.
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return fail(errno);
    return DataDirLock(std::move(fd));
}

}  // namespace vorblin::shell
