#include "backend/server_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

#include "backend/process.hpp"
#include "shell/io.hpp"
#include "shell/platform.hpp"

namespace vorblin::backend {

namespace {

namespace fs = std::filesystem;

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

// One unsigned decimal number without sign or leading zero, taking all of `text`.
template <typename Number> std::optional<Number> exact_number(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return std::nullopt;
    Number value {};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Why a file cannot be written, in the words a user reads.
std::string write_reason(int error)
{
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        return "der Datenträger ist voll";
    case EISDIR:
        return "an seiner Stelle steht ein Verzeichnis";
    case EACCES:
    case EPERM:
        return "keine Berechtigung";
    case EROFS:
        return "das Dateisystem ist schreibgeschützt";
    default:
        return "Schreibfehler";
    }
}

// What the file at the note's place holds.
enum class NoteFile {
    Missing,
    Note,
    Directory,  // cannot be a note and is not ours to remove
    Foreign,    // no note: a link, a pipe, a device, too large, not in the note's format
    Unreadable,
};

struct ReadNote {
    NoteFile kind = NoteFile::Missing;
    ServerNote note {};
};

// Without following a link, without waiting on a pipe's writer and without reading more than a
// note can hold.
ReadNote read_note(const fs::path& path)
{
    shell::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT)
            return { NoteFile::Missing };
        if (errno == ELOOP || errno == ENXIO)
            return { NoteFile::Foreign };
        return { NoteFile::Unreadable };
    }
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return { NoteFile::Unreadable };
    if (S_ISDIR(info.st_mode))
        return { NoteFile::Directory };
    if (!S_ISREG(info.st_mode) || info.st_size > static_cast<off_t>(server_note_limit))
        return { NoteFile::Foreign };
    auto text = shell::io::read_all(fd.get(), server_note_limit);
    if (!text)
        return { text.error() == shell::io::Error::TooLarge ? NoteFile::Foreign : NoteFile::Unreadable };
    auto note = parse_server_note(*text);
    if (!note)
        return { NoteFile::Foreign };
    return { NoteFile::Note, *note };
}

}  // namespace

fs::path server_record_path(const fs::path& data_dir)
{
    fs::path dir = data_dir;
    if (!dir.has_filename())
        dir = dir.parent_path();
    return dir.parent_path() / (dir.filename().string() + ".server");
}

std::optional<ServerNote> parse_server_note(std::string_view text)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos)
        return std::nullopt;
    auto pid = exact_number<unsigned long long>(text.substr(0, blank));
    auto start = exact_number<unsigned long long>(text.substr(blank + 1));
    if (!pid || !start || *pid <= 1
        || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
        return std::nullopt;
    return ServerNote { static_cast<pid_t>(*pid), *start };
}

std::expected<void, std::string> record_server(const fs::path& data_dir, pid_t pid) noexcept
{
    try {
        const fs::path path = server_record_path(data_dir);
        const std::string failed = "Serververmerk " + path.string() + " kann nicht geschrieben werden: ";
        auto facts = platform::process_facts(pid);
        if (!facts)
            return std::unexpected(failed + "der Server ist nicht mehr da");
        const fs::path temporary = path.string() + ".tmp";
        const std::string text = std::to_string(pid) + " " + std::to_string(facts->start_ticks) + "\n";
        // Whatever lies at the temporary place (a link, a pipe) is not written through.
        (void)::unlink(temporary.c_str());
        shell::UniqueFd fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // No fsync: the note must be in place before the server it names gets far, and a full
        // disk shows at write() already (the blocks are reserved there).
        if (!fd || !shell::io::write_all(fd.get(), text)) {
            const int error = errno;
            (void)::unlink(temporary.c_str());
            return std::unexpected(failed + write_reason(error));
        }
        fd.reset();
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            const int error = errno;
            (void)::unlink(temporary.c_str());
            return std::unexpected(
                failed + write_reason(error == ENOTEMPTY || error == EEXIST ? EISDIR : error));
        }
        return {};
    } catch (...) {
        return std::unexpected(std::string("Serververmerk kann nicht geschrieben werden"));
    }
}

void forget_server(const fs::path& data_dir) noexcept
{
    try {
        (void)::unlink(server_record_path(data_dir).c_str());
    } catch (...) {
    }
}

std::expected<bool, std::string> end_left_server(const fs::path& data_dir) noexcept
{
    try {
        const fs::path path = server_record_path(data_dir);
        const ReadNote read = read_note(path);
        switch (read.kind) {
        case NoteFile::Missing:
        case NoteFile::Directory:  // record_server() says what is wrong with it
            return false;
        case NoteFile::Unreadable:
            return std::unexpected("Serververmerk " + path.string() + " ist nicht lesbar");
        case NoteFile::Foreign:
            note_in_server_log(
                data_dir, "Serververmerk " + path.string() + " ist kein Vermerk und wurde entfernt");
            forget_server(data_dir);
            return false;
        case NoteFile::Note:
            break;
        }

        // The pin holds the process: once it is open, the checks below cannot be outrun by the
        // id being handed to another process.
        const auto process = platform::ProcessHandle::open(read.note.pid);
        if (!process.pinned()) {
            if (errno == ESRCH) {
                forget_server(data_dir);
                return false;
            }
            return std::unexpected(std::string("Ein früherer Server kann nicht geprüft werden"));
        }
        auto facts = platform::process_facts(read.note.pid);
        if (!facts || facts->start_ticks != read.note.start_ticks || facts->ended || facts->uid != ::getuid()
            || !serves(facts->argv, data_dir)) {
            forget_server(data_dir);
            return false;
        }
        note_in_server_log(
            data_dir, "ein zurückgelassener Server (" + std::to_string(read.note.pid) + ") wird beendet");
        if (!end_process(process, stop_grace, {})) {
            note_in_server_log(
                data_dir, "der zurückgelassene Server " + std::to_string(read.note.pid) + " endet nicht");
            return std::unexpected(
                std::string("Ein früherer Server läuft noch und lässt sich nicht beenden"));
        }
        forget_server(data_dir);
        return true;
    } catch (...) {
        return std::unexpected(std::string("Ein früherer Server kann nicht geprüft werden"));
    }
}

void note_in_server_log(const fs::path& data_dir, std::string_view text) noexcept
{
    try {
        const fs::path log_path = data_dir / "backend.log";
        shell::UniqueFd log(::open(
            log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!log)
            return;
        const std::string line = "vorblin: " + std::string(text) + "\n";
        (void)shell::io::write_all(log.get(), line);
    } catch (...) {
    }
}

}  // namespace vorblin::backend
