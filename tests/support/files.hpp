// Whole-file reads and writes for tests: what a test set up or a child left behind.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace vorblin::testing {

// The whole file, or "" when it cannot be read (a file not written yet reads as empty). What
// was read before an error is kept: /proc/PID/stat of a process that ends meanwhile fails to
// read (ESRCH), which the stream copy below takes as the end instead of throwing.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in)
        text << in.rdbuf();
    return text.str();
}

// Replaces the file's content. Written beside and renamed, so that a running child that reads
// it never sees half a file; `perms` are applied before the rename.
inline void write_file(const std::filesystem::path& path, std::string_view text,
    std::optional<std::filesystem::perms> perms = std::nullopt)
{
    auto temporary = path;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(text.data(), std::streamsize(text.size()));
    }
    if (perms)
        std::filesystem::permissions(temporary, *perms);
    std::filesystem::rename(temporary, path);
}

}  // namespace vorblin::testing
