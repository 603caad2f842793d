// One shell per data directory. The instance guard lives in the runtime directory, which
// follows the session (XDG_RUNTIME_DIR), while the data directory follows HOME: under su,
// sudo -u, an ssh login without a runtime directory or with a second one, two shells would each
// get a guard of their own on one data directory, and the second one's start would end the
// first one's server. A lock inside the data directory itself closes that gap whatever the
// runtime directory; a launch that finds it held has nobody to hand over to and ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/fd.hpp"

namespace vorblin::shell {

inline constexpr std::string_view data_dir_lock_name = "vorblin-shell.lock";

// Why the data directory's lock could not be taken.
enum class DataDirLockFailure {
    Busy,      // another shell holds it
    NotAFile,  // something else lies at the lock file's place (a link, a directory, a pipe)
    NoAccess,  // the file is another user's
    Failed,    // any other failure of the system
};

// The failure that an errno value of opening or locking the file stands for.
DataDirLockFailure data_dir_lock_failure(int error) noexcept;

// The German description for the start's fatal message, naming the reason.
std::string data_dir_lock_message(DataDirLockFailure failure, const std::filesystem::path& data_dir);

// An flock()ed file in the data directory (created 0600, close-on-exec, no link followed),
// held while the object lives or until release().
class DataDirLock {
public:
    // Takes the lock of the existing directory `data_dir` without waiting; the message of
    // data_dir_lock_message() when it cannot.
    static std::expected<DataDirLock, std::string> acquire(const std::filesystem::path& data_dir);

    // Lets a later shell have the directory: once this one's server has been stopped.
    void release() noexcept { fd_.reset(); }

    bool held() const noexcept { return static_cast<bool>(fd_); }

private:
    explicit DataDirLock(UniqueFd fd) : fd_(std::move(fd)) { }
    UniqueFd fd_;
};

}  // namespace vorblin::shell
