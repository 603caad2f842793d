#include "backend/server_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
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

namespace vorblin::backend {

namespace {

namespace fs = std::filesystem;

// The whole file, or nothing when it cannot be read: every reader below takes an empty text
// for a process or record that is not there.
std::string read_whole(const fs::path& path)
{
    return shell::io::read_file(path, shell::io::no_limit).value_or(std::string());
}

struct ProcStat {
    char state = '?';
    unsigned long long start_time = 0;
};

// State and start time (in clock ticks since boot) from /proc/PID/stat. The name in brackets
// may hold blanks and brackets itself, so the fields are counted from its last bracket.
std::optional<ProcStat> proc_stat(pid_t pid)
{
    const std::string text = read_whole("/proc/" + std::to_string(pid) + "/stat");
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // fields[0] is field 3 (state), so field 22 (starttime) is fields[19].
    if (fields.size() < 20 || fields[0].empty())
        return std::nullopt;
    ProcStat stat;
    stat.state = fields[0].front();
    const auto& start = fields[19];
    if (std::from_chars(start.data(), start.data() + start.size(), stat.start_time).ec != std::errc())
        return std::nullopt;
    return stat;
}

bool serves(pid_t pid, const fs::path& data_dir)
{
    const std::string text = read_whole("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string_view> args;
    for (std::string_view rest = text; !rest.empty();) {
        const auto end = rest.find('\0');
        args.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    // A script backend runs under its interpreter: look for the sequence anywhere.
    const std::string dir = data_dir.string();
    for (std::size_t i = 0; i + 2 < args.size(); ++i)
        if (args[i] == "serve" && args[i + 1] == "--data-dir" && args[i + 2] == dir)
            return true;
    return false;
}

bool owned_by_us(pid_t pid)
{
    struct stat info { };
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == ::getuid();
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
        auto stat = proc_stat(pid);
        if (!stat)
            return;
        const fs::path path = server_record_path(data_dir);
        const fs::path temporary = path.string() + ".tmp";
        const std::string text = std::to_string(pid) + " " + std::to_string(stat->start_time) + "\n";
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
        shell::UniqueFd pidfd(open_pidfd(static_cast<pid_t>(pid)));
        if (!pidfd)
            return false;
        auto stat = proc_stat(static_cast<pid_t>(pid));
        if (!stat || stat->start_time != start_time || stat->state == 'Z' || stat->state == 'X'
            || !owned_by_us(static_cast<pid_t>(pid)) || !serves(static_cast<pid_t>(pid), data_dir))
            return false;
        (void)end_process(pidfd.get(), std::chrono::seconds(4), {});
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace vorblin::backend
