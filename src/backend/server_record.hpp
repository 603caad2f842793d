// A note of the local server that runs on a data directory, kept beside that directory (not
// among the backend's files). A shell that was killed cannot stop its server; the next one
// reads the note and ends that server before it launches its own, so that no two servers ever
// share one data directory. The note therefore stays until the server it names is gone.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorblin::backend {

// DATA_DIR's parent joined with DATA_DIR's name and ".server".
std::filesystem::path server_record_path(const std::filesystem::path& data_dir);

// What a note says: the server's process id and its start time in clock ticks since boot.
struct ServerNote {
    pid_t pid = 0;
    unsigned long long start_ticks = 0;
};

// The note's exact text: "PID START\n" as record_server() writes it, decimal digits without
// sign or leading zero, the id above 1 and within pid_t, the newline optional, nothing after it.
std::optional<ServerNote> parse_server_note(std::string_view text);

// The longest text a note may have; a larger file is no note of ours and is not read.
inline constexpr std::size_t server_note_limit = 64;

// Notes `pid`, a server just launched on `data_dir`, with its start time: a temporary file
// beside the note, then renamed over it. A note that cannot be written is reported with
// a German message that names the reason (a directory in its place, a full disk, ...): without
// it the server could outlive a killed shell unnoticed.
std::expected<void, std::string> record_server(const std::filesystem::path& data_dir, pid_t pid) noexcept;

void forget_server(const std::filesystem::path& data_dir) noexcept;

// Ends the noted server (SIGTERM, SIGKILL after 4 seconds) if it still runs and really is that
// server: the same process start time, this user's, and "serve --data-dir DATA_DIR" in its
// command line. The note is read as a regular file only, without following a link or waiting
// on a pipe, and only up to server_note_limit; one that is no such note, or names no running
// server of ours, is removed (and said so in backend.log). A note whose server runs is removed
// only once that server has ended: a shell killed meanwhile leaves it for the next one.
// Returns whether a server was ended, or a German message when the noted server still runs
// (it could not be ended) or cannot be checked; the caller must then launch none.
std::expected<bool, std::string> end_left_server(const std::filesystem::path& data_dir) noexcept;

// Appends "vorblin: TEXT" as one line to the data directory's backend.log: the shell's few own
// words about the servers, beside their output. Best effort.
void note_in_server_log(const std::filesystem::path& data_dir, std::string_view text) noexcept;

}  // namespace vorblin::backend
