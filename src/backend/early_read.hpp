// The read of the stored settings, begun before the toolkit and the web engine are loaded. The
// set-up would begin the same read only once the window exists, a few hundred milliseconds
// later; begun at the process start, its answer (and with it a configured local server) is
// there that much sooner. The set-up hands the running read to the read ahead, which finishes
// it as if it had started it itself; a read that cannot be used is ended and the read ahead
// reads anew.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "backend/desktop.hpp"
#include "backend/process.hpp"
#include "shell/fd.hpp"

namespace vorblin::backend {

class EarlyRead {
public:
    EarlyRead(std::filesystem::path data_dir, Child child, shell::UniqueFd output)
        : data_dir_(std::move(data_dir)), child_(std::move(child)), output_(std::move(output))
    {
    }
    EarlyRead(EarlyRead&& other) noexcept
        : data_dir_(std::move(other.data_dir_)),
          child_(std::exchange(other.child_, std::nullopt)),
          output_(std::move(other.output_))
    {
    }
    EarlyRead& operator=(EarlyRead&&) = delete;
    EarlyRead(const EarlyRead&) = delete;
    EarlyRead& operator=(const EarlyRead&) = delete;
    // A read nobody finished is ended: it must not outlive a start that failed.
    ~EarlyRead();

    const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
    // The read's process, until it has been collected.
    std::optional<pid_t> pid() const noexcept { return child_ ? std::optional(child_->pid()) : std::nullopt; }

    // Reads the answer to its end and collects the child, as run_action does for a read, as a
    // member of `actions`, so that the shell's exit ends it as it ends any action.
    JsonResult finish(ChildGroup& actions);

private:
    std::filesystem::path data_dir_;
    std::optional<Child> child_;
    shell::UniqueFd output_;
};

// Begins `program read --data-dir DATA_DIR` with its input at its end and its output on a pipe.
// Starts no thread: it runs before the process may change its environment. Call it from the main
// thread: the read is tied to it, so it ends with the shell however the shell ends. Nothing when the
// program cannot be started; the set-up then reads as it always did.
std::optional<EarlyRead> begin_early_read(
    const std::filesystem::path& program, const std::filesystem::path& data_dir);

// Whether a read begun early for `begun_for` may stand for the read ahead of the set-up, which
// reads the settings of `setup_dir`: only a read of the very same directory.
bool early_read_serves(const std::filesystem::path& begun_for, const std::filesystem::path& setup_dir);

}  // namespace vorblin::backend
