#include "backend/early_read.hpp"

#include <csignal>

#include "backend/action.hpp"

namespace vorblin::backend {

EarlyRead::~EarlyRead()
{
    if (child_)
        (void)child_->signal(SIGTERM);
    // Dropping the child leaves its collection to a waiter of its own.
}

JsonResult EarlyRead::finish(ChildGroup& actions)
{
    if (!child_ || !output_)
        return std::unexpected(std::string("Einstellungen nicht verfügbar"));
    // Once the exit has begun, nothing is waited for; the destructor ends the read.
    auto member = actions.adopt(*child_);
    if (!member)
        return std::unexpected(std::string("Einstellungen nicht verfügbar"));
    JsonResult answer = collect_action(*child_, output_.get(), actions.closed_fd());
    output_.reset();
    // Collected unless the shell is ending; then the destructor ends what still runs.
    if (auto ended = child_->try_wait(); !ended || *ended)
        child_.reset();
    return answer;
}

std::optional<EarlyRead> begin_early_read(
    const std::filesystem::path& program, const std::filesystem::path& data_dir)
{
    auto output = make_pipe();
    if (!output)
        return std::nullopt;
    ProcessCommand cmd;
    cmd.program = program;
    cmd.args = { "read", "--data-dir", data_dir.string() };
    cmd.stdin_fd = null_device;
    cmd.stdout_fd = output->write.get();
    cmd.stderr_fd = null_device;
    // SIGKILL, as nobody is left to read its answer.
    auto child = spawn_tied_here(cmd, SIGKILL);
    // Our copy of the write end would keep the answer from ever ending.
    output->write.reset();
    if (!child)
        return std::nullopt;
    return EarlyRead(data_dir, std::move(*child), std::move(output->read));
}

bool early_read_serves(const std::filesystem::path& begun_for, const std::filesystem::path& setup_dir)
{
    return !begun_for.empty() && begun_for.lexically_normal() == setup_dir.lexically_normal();
}

}  // namespace vorblin::backend
