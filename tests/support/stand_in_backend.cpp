// A stand-in for vorblin-backend, installed by the tests under that name. It reports what it
// was given (arguments, open descriptors, where its standard streams lead) so that the tests
// can check what the shell hands a child, and it misbehaves as a test asks: the mode named in
// DATA/stand-in-mode (one row of `modes` below; "answer" without the file) decides.
//   serve ...        writes DATA/serve-PID.json, listens on 127.0.0.1 at its --port (not in
//                    the mode "silent"; "late" waits first), greets on stdout and stderr, appends
//                    "start PID" to DATA/events and waits; SIGTERM appends "term PID" and
//                    ends it unless the mode ignores it. The report also tells whether it
//                    started with no signal blocked or ignored.
//   read ...         prints DATA/read.json (or {} without it).
//   hang ...         writes DATA/hang-PID and never ends.
//   any other        prints its open descriptors as a JSON array.
// Every action first reads its input to the end (unless the mode says otherwise) and appends
// "action NAME" to DATA/events.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Serve {
    Answer,      // waits; SIGTERM ends it
    IgnoreTerm,  // notes SIGTERM and goes on waiting: only SIGKILL ends it
    Crash,       // ends with status 3 right after it has made itself known
};
enum class Action {
    Answer,         // reads all its input, then answers as described above
    Echo,           // writes back what it reads as it reads it
    EndAtOnce,      // writes DATA/pid and ends without reading its input
    CloseInput,     // closes its input, writes DATA/pid and lingers until DATA/go exists
    RefuseUnread,   // writes DATA/pid, answers {"error": ...} and ends with status 1 without
                    // reading its input
    HoldFirstRead,  // answers as Answer, but the first read (by DATA/events) waits for DATA/go
    FailFirstRead,  // answers as Answer, but the first read fails as a locked settings file does
    Slow,           // answers as Answer, and notes its pid in DATA/ACTION.pid once under way; a read
                    // takes a second before that, a save three seconds after it
    Scripted,       // writes its arguments (one a line) to DATA/args and its input to DATA/received,
                    // prints DATA/answer and ends as DATA/ending says: lines "stderr TEXT",
                    // "exit N", "kill" (SIGKILL to itself), done in order; status 0 at its end
    Grandchild,     // writes DATA/pid, ignores SIGTERM and never ends; a child of its own keeps
                    // its output open, so that killing it alone brings no end of file
};
struct Mode {
    std::string_view name;
    Serve serve;
    Action action;
};
constexpr Mode modes[] = {
    { "answer", Serve::Answer, Action::Answer },
    { "ignore-term", Serve::IgnoreTerm, Action::Answer },
    { "crash", Serve::Crash, Action::Answer },
    { "silent", Serve::Answer, Action::Answer },  // a server that never listens
    // A server that makes DATA/port-PORT and binds its port only once DATA/go-PORT exists (so
    // that a test can take the port in between), and ends with status 1 when it is taken.
    { "late", Serve::Answer, Action::Answer },
    { "echo", Serve::Answer, Action::Echo },
    { "end-at-once", Serve::Answer, Action::EndAtOnce },
    { "close-input", Serve::Answer, Action::CloseInput },
    { "refuse-unread", Serve::Answer, Action::RefuseUnread },
    { "hold-first-read", Serve::Answer, Action::HoldFirstRead },
    { "fail-first-read", Serve::Answer, Action::FailFirstRead },
    { "slow", Serve::Answer, Action::Slow },
    { "scripted", Serve::Answer, Action::Scripted },
    { "grandchild", Serve::Answer, Action::Grandchild },
};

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

// The row DATA/stand-in-mode names (trailing white space ignored); "answer" without the file.
// An unknown name ends the program with status 2, so that a misspelt mode shows at once.
const Mode& mode()
{
    std::string name = read_file(data_dir + "/stand-in-mode");
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    if (name.empty())
        name = "answer";
    for (const Mode& row : modes)
        if (row.name == name)
            return row;
    std::cerr << "stand-in: unknown mode " << name << "\n";
    std::exit(2);
}

void wait_for_file(const std::string& path)
{
    struct stat st { };
    while (::stat(path.c_str(), &st) != 0)
        ::usleep(10'000);
}

// Listens on 127.0.0.1 at the port after "--port", as a server does, unless the mode is "silent"
// or the port is a privileged one (the placeholder that tests hand a server they start
// themselves). Connections are never accepted: the shell only looks at who listens.
void listen_on(int argc, char** argv)
{
    if (mode().name == "silent")
        return;
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--port")
            port = std::atoi(argv[i + 1]);
    if (port < 1024 || port > 65535)
        return;
    const bool late = mode().name == "late";
    if (late) {
        const std::string name = data_dir + "/port-" + std::to_string(port);
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        wait_for_file(data_dir + "/go-" + std::to_string(port));
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, 8) != 0) {
        const std::string line = "stand-in: port " + std::to_string(port) + " not available\n";
        (void)!::write(2, line.data(), line.size());
        // As the real backend does when its port is taken.
        if (late)
            std::exit(1);
    }
}

int serve(int argc, char** argv, Serve behaviour)
{
    const std::string pid = std::to_string(::getpid());
    ignore_term = behaviour == Serve::IgnoreTerm;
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
    if (behaviour != Serve::Crash)
        listen_on(argc, argv);

    const std::string out = "out " + pid + "\n";
    const std::string err = "err " + pid + "\n";
    (void)!::write(1, out.data(), out.size());
    (void)!::write(2, err.data(), err.size());
    append_event("start " + pid + "\n");
    if (behaviour == Serve::Crash)
        return 3;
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
    const Mode& row = mode();
    if (action == "serve")
        return serve(argc, argv, row.serve);

    const std::string pid = std::to_string(::getpid());
    switch (row.action) {
    case Action::Answer:
    case Action::HoldFirstRead:
    case Action::FailFirstRead:
    case Action::Slow:
        break;
    case Action::Echo:
        append_event("action " + action + "\n");
        std::cout << std::cin.rdbuf();
        return 0;
    case Action::EndAtOnce:
        write_file_atomically(data_dir + "/pid", pid + "\n");
        return 0;
    case Action::RefuseUnread:
        write_file_atomically(data_dir + "/pid", pid + "\n");
        std::cout << R"({"error":"Der Datenordner ist schreibgeschützt"})" << std::flush;
        return 1;
    case Action::CloseInput:
        ::close(0);
        write_file_atomically(data_dir + "/pid", pid + "\n");
        wait_for_file(data_dir + "/go");
        return 0;
    case Action::Scripted: {
        std::string args;
        for (int i = 1; i < argc; ++i)
            args += std::string(argv[i]) + "\n";
        write_file_atomically(data_dir + "/args", args);
        write_file_atomically(
            data_dir + "/received", std::string(std::istreambuf_iterator<char>(std::cin), {}));
        std::cout << read_file(data_dir + "/answer") << std::flush;
        std::istringstream ending(read_file(data_dir + "/ending"));
        for (std::string line; std::getline(ending, line);) {
            if (line.starts_with("stderr "))
                std::cerr << line.substr(7) << std::endl;
            else if (line.starts_with("exit "))
                return std::stoi(line.substr(5));
            else if (line == "kill")
                ::raise(SIGKILL);
        }
        return 0;
    }
    case Action::Grandchild: {
        ::signal(SIGTERM, SIG_IGN);
        const pid_t parent = ::getpid();
        if (pid_t child = ::fork(); child == 0) {
            // Gone with its parent, so that no test leaves it behind (also when the parent was
            // gone before the request took hold).
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(0);
            for (;;)
                ::pause();
        }
        write_file_atomically(data_dir + "/pid", pid + "\n");
        for (;;)
            ::pause();
    }
    }

    std::string input((std::istreambuf_iterator<char>(std::cin)), {});
    append_event("action " + action + "\n");
    if (row.action == Action::Slow) {
        if (action == "read")
            ::sleep(1);
        write_file_atomically(data_dir + "/" + action + ".pid", pid + "\n");
        if (action == "save")
            ::sleep(3);
    }
    if (action == "read") {
        const std::string events = "\n" + read_file(data_dir + "/events");
        const bool first = events.find("\naction read\n") == events.rfind("\naction read\n");
        if (first && row.action == Action::HoldFirstRead)
            wait_for_file(data_dir + "/go");
        if (first && row.action == Action::FailFirstRead) {
            std::cout << R"({"error":"Einstellungsdatei ist gesperrt"})";
            return 1;
        }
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
