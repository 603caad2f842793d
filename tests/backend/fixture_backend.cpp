// A stand-in for vorblin-backend, installed by the tests under that name. It reports what it
// was given (arguments, open descriptors, where its standard streams lead) so that the tests
// can check what the shell hands a child, and it behaves as each test needs:
//   serve ...        writes DATA/serve-PID.json, greets on stdout and stderr, appends
//                    "start PID" to DATA/events and waits; SIGTERM appends "term PID" and
//                    ends it, unless DATA/serve-mode says "ignore-term". The report also
//                    tells whether it started with no signal blocked or ignored.
//   read ...         prints DATA/read.json (or {} without it).
//   hang ...         writes DATA/hang-PID and never ends.
//   any other        prints its open descriptors as a JSON array.
// Every action first reads its input to the end and appends "action NAME" to DATA/events.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string data_dir;
char term_line[64];
bool ignore_term = false;

void append_event(const std::string& line)
{
    int fd = ::open((data_dir + "/events").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    }
}

void on_term(int)
{
    int fd = ::open((data_dir + "/events").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, term_line, std::strlen(term_line));
        ::close(fd);
    }
    if (!ignore_term)
        ::_exit(0);
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file_atomically(const std::string& path, const std::string& text)
{
    const std::string temporary = path + ".tmp";
    std::ofstream(temporary, std::ios::binary) << text;
    ::rename(temporary.c_str(), path.c_str());
}

std::string open_fds()
{
    std::string list = "[";
    DIR* dir = ::opendir("/proc/self/fd");
    std::vector<int> fds;
    for (dirent* entry; (entry = ::readdir(dir));) {
        if (entry->d_name[0] == '.')
            continue;
        int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir))
            fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (std::size_t i = 0; i < fds.size(); ++i)
        list += (i ? "," : "") + std::to_string(fds[i]);
    return list + "]";
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// True when no standard signal is blocked or ignored, as /proc/self/status tells. (glibc's
// posix_spawn leaves its own two internal real-time signals ignored in every child.)
bool signals_clean()
{
    std::ifstream status("/proc/self/status");
    bool clean = true;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:"))
            clean = clean && (std::stoull(line.substr(7), nullptr, 16) & 0x7fffffffULL) == 0;
    }
    return clean;
}

bool same_file(int fd, const struct stat& file)
{
    struct stat st { };
    return ::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

int serve(int argc, char** argv)
{
    const std::string pid = std::to_string(::getpid());
    ignore_term = read_file(data_dir + "/serve-mode").starts_with("ignore-term");
    std::snprintf(term_line, sizeof term_line, "term %s\n", pid.c_str());

    const bool clean = signals_clean();
    struct sigaction action { };
    action.sa_handler = on_term;
    ::sigaction(SIGTERM, &action, nullptr);

    struct stat null_device { };
    struct stat log { };
    ::stat("/dev/null", &null_device);
    const bool have_log = ::stat((data_dir + "/backend.log").c_str(), &log) == 0;
    struct stat in { };
    ::fstat(0, &in);
    std::ostringstream report;
    report << "{\"args\":[";
    for (int i = 1; i < argc; ++i)
        report << (i > 1 ? "," : "") << quoted(argv[i]);
    report << "],\"fds\":" << open_fds() << ",\"stdin_null\":"
           << (S_ISCHR(in.st_mode) && in.st_rdev == null_device.st_rdev ? "true" : "false")
           << ",\"stdout_log\":" << (have_log && same_file(1, log) ? "true" : "false")
           << ",\"stderr_log\":" << (have_log && same_file(2, log) ? "true" : "false")
           << ",\"signals_clean\":" << (clean ? "true" : "false") << ",\"append\":"
           << ((::fcntl(1, F_GETFL) & O_APPEND) && (::fcntl(2, F_GETFL) & O_APPEND) ? "true" : "false")
           << "}";
    write_file_atomically(data_dir + "/serve-" + pid + ".json", report.str());

    const std::string out = "out " + pid + "\n";
    const std::string err = "err " + pid + "\n";
    (void)!::write(1, out.data(), out.size());
    (void)!::write(2, err.data(), err.size());
    append_event("start " + pid + "\n");
    for (;;)
        ::pause();
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string action = argv[1];
    data_dir = argv[3];
    if (action == "serve")
        return serve(argc, argv);

    std::string input((std::istreambuf_iterator<char>(std::cin)), {});
    append_event("action " + action + "\n");
    if (action == "read") {
        std::string answer = read_file(data_dir + "/read.json");
        std::cout << (answer.empty() ? "{}" : answer);
        return 0;
    }
    if (action == "hang") {
        write_file_atomically(data_dir + "/hang-" + std::to_string(::getpid()), "");
        for (;;)
            ::pause();
    }
    std::cout << open_fds();
    return 0;
}
