// A note of the local server that runs on a data directory, kept beside that directory (not
// among the backend's files). A shell that was killed cannot stop its server; the next one
// reads the note and ends that server before it launches its own, so that no two servers ever
// share one data directory.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vorblin::backend {

// DATA_DIR's parent joined with DATA_DIR's name and ".server".
std::filesystem::path server_record_path(const std::filesystem::path& data_dir);

// Notes `pid`, a server just launched on `data_dir`, with its start time. Best effort: a note
// that cannot be written only loses the clean-up after a crash.
void record_server(const std::filesystem::path& data_dir, pid_t pid) noexcept;

void forget_server(const std::filesystem::path& data_dir) noexcept;

// Ends the noted server (SIGTERM, SIGKILL after 4 seconds) if it still runs and really is that
// server: the same process start time, this user's, and "serve --data-dir DATA_DIR" in its
// command line. The note is removed either way. Returns whether a server was ended.
bool end_left_server(const std::filesystem::path& data_dir) noexcept;

}  // namespace vorblin::backend
