// The serve form: the local HTTP server that the launcher page waits for and then shows.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vorblin::devbackend {

struct ServeOptions {
    std::filesystem::path data_dir;
    int port = 0;
    pid_t parent_pid = 0;
};

// Runs until SIGTERM or SIGINT arrives or the parent process ends; returns the exit status.
int serve(const ServeOptions& options);

}  // namespace vorblin::devbackend
