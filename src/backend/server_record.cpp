#include "backend/server_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend/process.hpp"
#include "shell/io.hpp"
#include "shell/platform.hpp"

namespace vorblin::backend {

namespace {

namespace fs = std::filesystem;

// The whole file, or nothing when it cannot be read: every reader below takes an empty text
// for a process or record that is not there.
std::string read_whole(const fs::path& path)
{
    return shell::io::read_file(path, shell::io::no_limit).value_or(std::string());
}

// Whether the arguments are those of a server on `data_dir`. A script backend runs under its
// interpreter: the sequence is looked for anywhere.
bool serves(const std::vector<std::string>& args, const fs::path& data_dir)
{
    const std::string dir = data_dir.string();
    for (std::size_t i = 0; i + 2 < args.size(); ++i)
        if (args[i] == "serve" && args[i + 1] == "--data-dir" && args[i + 2] == dir)
            return true;
    return false;
}

}  // namespace

fs::path server_record_path(const fs::path& data_dir)
{
    fs::path dir = data_dir;
    if (!dir.has_filename())
        dir = dir.parent_path();
    return dir.parent_path() / (dir.filename().string() + ".server");
}

void record_server(const fs::path& data_dir, pid_t pid) noexcept
{
    try {
        auto facts = platform::process_facts(pid);
        if (!facts)
            return;
        const fs::path path = server_record_path(data_dir);
        const fs::path temporary = path.string() + ".tmp";
        const std::string text = std::to_string(pid) + " " + std::to_string(facts->start_ticks) + "\n";
        shell::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || !shell::io::write_all(fd.get(), text)) {
            (void)::unlink(temporary.c_str());
            return;
        }
        fd.reset();
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            (void)::unlink(temporary.c_str());
    } catch (...) {
    }
}

void forget_server(const fs::path& data_dir) noexcept
{
    try {
        (void)::unlink(server_record_path(data_dir).c_str());
    } catch (...) {
    }
}

bool end_left_server(const fs::path& data_dir) noexcept
{
    try {
        const std::string text = read_whole(server_record_path(data_dir));
        forget_server(data_dir);
        long long pid = 0;
        unsigned long long start_time = 0;
        const char* begin = text.data();
        const char* end = begin + text.size();
        auto parsed = std::from_chars(begin, end, pid);
        if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ' ' || pid <= 1)
            return false;
        if (std::from_chars(parsed.ptr + 1, end, start_time).ec != std::errc())
            return false;

        // The pidfd pins the process: once it is open, the checks below cannot be outrun by the
        // id being handed to another process.
        shell::UniqueFd pidfd(platform::open_process_handle(static_cast<pid_t>(pid)));
        if (!pidfd)
            return false;
        auto facts = platform::process_facts(static_cast<pid_t>(pid));
        if (!facts || facts->start_ticks != start_time || facts->ended || facts->uid != ::getuid()
            || !serves(facts->argv, data_dir))
            return false;
        (void)end_process(pidfd.get(), std::chrono::seconds(4), {});
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vorblin::backend
