// The data directory's own lock, apart from the instance guard: two locks on one directory
// exclude each other (flock() locks belong to the open file, so two in one process do too),
// whatever lies at the lock file's place is refused without waiting, and each refusal names
// its reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "shell/data_dir_lock.hpp"
#include "support/temp_dir.hpp"

namespace {

using vorblin::shell::data_dir_lock_failure;
using vorblin::shell::data_dir_lock_message;
using vorblin::shell::data_dir_lock_name;
using vorblin::shell::DataDirLock;
using vorblin::shell::DataDirLockFailure;
using vorblin::testing::TempDir;
namespace fs = std::filesystem;

// Covers the two pure steps from an errno value to a DataDirLockFailure and from there to the
// German text. The test creates nothing on disk, so errors that are hard to provoke, such as
// ENOSPC or EROFS, can be checked too.
TEST(DataDirLock, EachFailureHasItsReason)
{
    // The expected messages spell this path out, so both must change together. Busy and Failed
    // name the directory, while NotAFile and NoAccess name the lock file inside it.
    const fs::path dir = "/home/anna/.local/share/de.vorblin";
    struct Case {
        int error;
        DataDirLockFailure failure;
        std::string message;
    };
    // Several errno values share one kind. For instance, open() gives ELOOP for a symlink it may
    // not follow and EISDIR for a directory opened for writing, and both must end as NotAFile.
    // EWOULDBLOCK is what a non-blocking flock() reports while another open file holds the lock.
    const Case cases[] = {
        { EWOULDBLOCK, DataDirLockFailure::Busy,
            "Vorblin läuft bereits mit dem Datenverzeichnis /home/anna/.local/share/de.vorblin, aber in "
            "einer "
            "anderen Sitzung (anderes Laufzeitverzeichnis oder anderer Benutzer), an die dieser Start nicht "
            "übergeben werden kann. Bitte das laufende Vorblin verwenden oder zuerst beenden." },
        { ELOOP, DataDirLockFailure::NotAFile,
            "Die Sperrdatei /home/anna/.local/share/de.vorblin/vorblin-shell.lock ist keine gewöhnliche "
            "Datei" },
        { EISDIR, DataDirLockFailure::NotAFile,
            "Die Sperrdatei /home/anna/.local/share/de.vorblin/vorblin-shell.lock ist keine gewöhnliche "
            "Datei" },
        { ENXIO, DataDirLockFailure::NotAFile,
            "Die Sperrdatei /home/anna/.local/share/de.vorblin/vorblin-shell.lock ist keine gewöhnliche "
            "Datei" },
        { EACCES, DataDirLockFailure::NoAccess,
            "Die Sperrdatei /home/anna/.local/share/de.vorblin/vorblin-shell.lock gehört einem anderen "
            "Benutzer" },
        { EPERM, DataDirLockFailure::NoAccess,
            "Die Sperrdatei /home/anna/.local/share/de.vorblin/vorblin-shell.lock gehört einem anderen "
            "Benutzer" },
        { ENOSPC, DataDirLockFailure::Failed,
            "Das Datenverzeichnis /home/anna/.local/share/de.vorblin kann nicht gesperrt werden" },
        { EROFS, DataDirLockFailure::Failed,
            "Das Datenverzeichnis /home/anna/.local/share/de.vorblin kann nicht gesperrt werden" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(data_dir_lock_failure(c.error), c.failure);
        // Takes the expected kind, not the one computed above, so a wrong mapping does not also
        // show up as a wrong message.
        EXPECT_EQ(data_dir_lock_message(c.failure, dir), c.message);
    }
}

TEST(DataDirLock, HeldOnceUntilReleased)
{
    TempDir temp("vorblin-data-lock");
    const fs::path dir = temp.path();
    auto first = DataDirLock::acquire(dir);
    ASSERT_TRUE(first.has_value()) << first.error();
    struct stat info { };
    ASSERT_EQ(::stat((dir / data_dir_lock_name).c_str(), &info), 0);
    // Only the owner may read or write the lock file; the mask drops the file type bits from
    // st_mode.
    EXPECT_EQ(info.st_mode & 0777, 0600);

    // The first lock is still alive here, so this attempt must fail at once with the Busy text.
    auto second = DataDirLock::acquire(dir);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), data_dir_lock_message(DataDirLockFailure::Busy, dir));

    // The first object stays in scope, so the third attempt can succeed only if release() itself
    // gives the lock up, not the destructor.
    first->release();
    auto third = DataDirLock::acquire(dir);
    EXPECT_TRUE(third.has_value()) << third.error();
}

TEST(DataDirLock, WhatLiesInTheLockFilesPlaceIsRefusedWithoutWaiting)
{
    struct Case {
        const char* name;
        // Puts something at the lock path; the second path lies outside the data directory and
        // only the link case uses it.
        std::function<void(const fs::path& lock, const fs::path& elsewhere)> plant;
    };
    const Case cases[] = {
        { "a pipe",
            [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); } },
        { "a directory", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); } },
        { "a link to a file elsewhere",
            [](const fs::path& lock, const fs::path& elsewhere) {
                ::close(::open(elsewhere.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                // The target already exists as a regular file, so the refusal is due to the link
                // itself and not to a dangling target.
                fs::create_symlink(elsewhere, lock);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps the lock file's place free for the next plant.
        TempDir temp("vorblin-data-lock");
        const fs::path dir = temp.path() / "data";
        fs::create_directory(dir);
        c.plant(dir / data_dir_lock_name, temp.path() / "elsewhere");
        // Opening a pipe can block until its other end is opened; an acquire that waited for that
        // would hang the test here.
        auto lock = DataDirLock::acquire(dir);
        ASSERT_FALSE(lock.has_value());
        EXPECT_EQ(lock.error(), data_dir_lock_message(DataDirLockFailure::NotAFile, dir));
    }
}

}  // namespace
