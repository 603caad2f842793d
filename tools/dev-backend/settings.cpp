/*
 * Loads, checks, merges and saves the backend's settings, which live as one JSON file in the data
 * directory. A page record goes through settings_from_record, which merges it into the settings
 * that load_settings returned; the result can then go to store_settings. None of these three takes
 * the lock itself, so a save has to hold a SettingsLock from before the load until the store is
 * done. The directory must exist before the lock or a store can work, which is the job of
 * ensure_data_dir. Errors come back as German sentences for the user.
 */
#include "settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <glib.h>

#include <cerrno>
#include <cmath>
#include <string_view>
#include <utility>

#include "glib_ptr.hpp"
#include "shell/expected.hpp"
#include "shell/io.hpp"

namespace vorblin::devbackend {

namespace {

using shell::UniqueFd;

// The match is exact and case-sensitive, so "MySQL" is refused. Both the stored file and the
// page's record are tested against this list, and two messages in settings_from_record spell the
// same three words out; a new kind has to be added there too.
bool known_kind(std::string_view kind)
{
    return kind == "server" || kind == "sqlite" || kind == "mysql";
}

std::string_view trim(std::string_view text)
{
    // Inner spaces survive: " a b\n" becomes "a b". The result is a view into the caller's text,
    // which must outlive it.
    constexpr std::string_view spaces = " \t\r\n\f\v";
    auto first = text.find_first_not_of(spaces);
    // Text that is empty or all whitespace has no first character to keep; without this exit the
    // substr below would get npos as its start and throw.
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

// The page's names of the MySQL fields, so that an error points at what the user sees.
std::string field_label(std::string_view member)
{
    constexpr std::pair<std::string_view, std::string_view> labels[] = {
        { "host", "Server" },
        { "database", "Datenbank" },
        { "user", "Benutzer" },
        { "password", "Passwort" },
        { "port", "Port" },
    };
    for (const auto& [name, label] : labels)
        if (name == member)
            return std::string(label);
    // A member without a label is shown under its JSON name.
    return std::string(member);
}

// A member that may be absent or null (then `fallback`), else must be a string.
std::expected<std::string, std::string> optional_string(
    const Json& object, const char* member, const std::string& fallback)
{
    auto it = object.find(member);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_string())
        return fail("Die MySQL-Angabe " + in_quotes(field_label(member)) + " muss ein Text sein.");
    return it->get<std::string>();
}

std::expected<bool, std::string> optional_bool(const Json& object, const char* member, bool fallback)
{
    // Null counts as absent, so the page may send either; 0, 1 or "true" are errors, not booleans.
    // The message shows the raw member name, since field_label has no entry for the flags.
    auto it = object.find(member);
    if (it == object.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        return fail("Die MySQL-Angabe " + in_quotes(member) + " muss wahr oder falsch sein.");
    return it->get<bool>();
}

// The port as a whole number, or nullopt when it is absent, null, fractional or out of any
// sensible range; a value of the wrong JSON type is an error.
std::expected<std::optional<long long>, std::string> optional_port(const Json& object)
{
    auto it = object.find("port");
    if (it == object.end() || it->is_null())
        return std::optional<long long> {};
    // This test must come before the one for integers, because is_number_integer is also true for
    // unsigned values. The limit is checked on the unsigned value, so a huge number cannot wrap
    // around when it becomes a long long.
    if (it->is_number_unsigned()) {
        auto value = it->get<unsigned long long>();
        return value > 1'000'000 ? std::optional<long long> {} : std::optional<long long>(value);
    }
    // Only negative integers get this far. They are passed on as they are, and the caller's check
    // for 1 to 65535 turns them down.
    if (it->is_number_integer())
        return std::optional<long long>(it->get<long long>());
    if (it->is_number_float()) {
        double value = it->get<double>();
        // 3306.0 becomes 3306, while 3306.5 and 1e300 become nullopt. The bound is tested before
        // the cast because converting a double that does not fit into long long is undefined
        // behaviour.
        if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e6)
            return std::optional<long long>(static_cast<long long>(value));
        return std::optional<long long> {};
    }
    return fail("Die MySQL-Angabe „Port“ muss eine Zahl sein.");
}

// GUri gives IPv6 literals without their brackets.
bool is_loopback_host(const char* host)
{
    if (g_ascii_strcasecmp(host, "localhost") == 0)
        return true;
    GObjectPtr<GInetAddress> inet(g_inet_address_new_from_string(host));
    return inet && g_inet_address_get_is_loopback(inet.get());
}

// Returns the text as it was passed in, not a normalised form. The caller trims it first, so a
// field holding only spaces ends in the message for an empty one.
std::expected<std::string, std::string> checked_server_url(std::string_view text)
{
    if (text.empty())
        return fail("Bitte die Adresse des Vorblin-Servers angeben.");
    std::string url(text);
    GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr));
    // g_uri_parse accepts only absolute addresses, so a bare "vorblin.example.de" fails here. Past
    // this point the scheme is never null, which building the std::string from it relies on.
    if (!uri)
        return fail("Ungültige Server-Adresse. Bitte eine vollständige Adresse wie "
                    "https://vorblin.example.de angeben.");
    // GUri hands the scheme out in lower case.
    const std::string scheme = g_uri_get_scheme(uri.get());
    if (scheme != "http" && scheme != "https")
        return fail("Die Server-Adresse muss mit https:// beginnen.");
    const char* host = g_uri_get_host(uri.get());
    if (!host || !*host)
        return fail("Ungültige Server-Adresse: der Rechnername fehlt.");
    if (scheme == "http" && !is_loopback_host(host))
        return fail("Entfernte Vorblin-Server brauchen eine verschlüsselte Verbindung. "
                    "Bitte eine Adresse mit https:// angeben.");
    return url;
}

std::string corrupt_message(const std::filesystem::path& file)
{
    return "Die gespeicherten Einstellungen in " + file.string()
        + " sind beschädigt. Bitte die Einstellungen neu speichern.";
}

// Removes the temporary file of a save unless it has been renamed into place.
class TempFile {
public:
    TempFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) { }
    // A copy would unlink the same path a second time and could remove the file while the other
    // object still works with it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile()
    {
        // After a call to close() the descriptor has already been released, so this does nothing;
        // it matters on the error paths that leave before that call.
        fd_.reset();
        if (!committed_)
            (void)::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }
    // Closes the descriptor and reports whether the kernel accepted every byte.
    bool close() { return ::close(fd_.release()) == 0; }
    // To be called once the rename has succeeded. From then on the temporary name is free again,
    // and another save could be using it when the destructor runs.
    void commit() { committed_ = true; }

private:
    std::string path_;
    UniqueFd fd_;
    bool committed_ = false;
};

}  // namespace

std::expected<Settings, std::string> load_settings(const std::filesystem::path& data_dir)
{
    auto file = data_dir / settings_file_name;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only a missing file means "nothing saved yet". Any other failure, such as a lack of
        // permission, is reported, so that defaults never pass for the user's settings.
        if (errno == ENOENT)
            return Settings {};
        return fail("Die gespeicherten Einstellungen in " + file.string() + " können nicht gelesen werden.");
    }
    const auto text = shell::io::read_all(fd.get(), shell::io::no_limit);
    if (!text)
        return fail("Die gespeicherten Einstellungen in " + file.string() + " können nicht gelesen werden.");
    // With the last argument false a syntax error yields a discarded value instead of an
    // exception, which is why the next check asks for that first.
    Json stored = Json::parse(*text, nullptr, false);
    if (stored.is_discarded() || !stored.is_object())
        return fail(corrupt_message(file));

    // The accessors below throw on a missing required member ("kind", "mysql") or on a wrong type,
    // and every such case ends in the one message for a damaged file. Members read with value()
    // fall back to their default only when absent; a null there throws as well.
    try {
        Settings settings;
        settings.kind = stored.at("kind").get<std::string>();
        if (!known_kind(settings.kind))
            return fail(corrupt_message(file));
        if (auto it = stored.find("server_url"); it != stored.end() && !it->is_null())
            settings.server_url = it->get<std::string>();
        settings.configured = stored.value("configured", false);
        const Json& mysql = stored.at("mysql");
        settings.mysql.host = mysql.value("host", "");
        settings.mysql.port = mysql.value("port", 3306);
        settings.mysql.database = mysql.value("database", "");
        settings.mysql.user = mysql.value("user", "");
        settings.mysql.tls = mysql.value("tls", true);
        if (auto it = mysql.find("password"); it != mysql.end() && !it->is_null())
            settings.mysql.password = it->get<std::string>();
        return settings;
    } catch (const Json::exception&) {
        return fail(corrupt_message(file));
    }
}

Json read_answer(const Settings& settings, const std::filesystem::path& data_dir)
{
    // The page learns only whether a password is stored. It can then send keep_password instead of
    // the password, and settings_from_record takes over the stored one.
    return Json {
        { "kind", settings.kind },
        { "server_url", settings.server_url ? Json(*settings.server_url) : Json(nullptr) },
        { "mysql",
            {
                { "host", settings.mysql.host },
                { "port", settings.mysql.port },
                { "database", settings.mysql.database },
                { "user", settings.mysql.user },
                { "password_saved", settings.mysql.password.has_value() },
                { "tls", settings.mysql.tls },
            } },
        { "data_dir", data_dir.string() },
        { "configured", settings.configured },
    };
}

std::expected<Settings, std::string> settings_from_record(const Json& record, const Settings& stored)
{
    if (!record.is_object())
        return fail("Ungültige Einstellungen: ein JSON-Objekt wird erwartet.");

    auto kind = record.find("kind");
    if (kind == record.end() || !kind->is_string())
        return fail("Bitte eine Speicherart wählen: „server“, „sqlite“ oder „mysql“.");
    // Starts from the defaults, not from `stored`, so whatever is not copied below is lost. In
    // particular `configured` is false in the result, whatever the stored settings say.
    Settings result;
    result.kind = kind->get<std::string>();
    if (!known_kind(result.kind))
        return fail("Unbekannte Speicherart " + in_quotes(result.kind)
            + ". Erlaubt sind „server“, „sqlite“ und „mysql“.");

    // A wrong type is refused for every kind, but the address is checked and kept only for
    // "server"; for the other kinds the result has none.
    auto url = record.find("server_url");
    if (url != record.end() && !url->is_null() && !url->is_string())
        return fail("Die Server-Adresse muss ein Text sein.");
    if (result.kind == "server") {
        std::string text = (url != record.end() && url->is_string()) ? url->get<std::string>() : "";
        result.server_url = VORBLIN_TRY(checked_server_url(trim(text)));
    }

    auto mysql = record.find("mysql");
    if (mysql == record.end() || mysql->is_null()) {
        if (result.kind == "mysql")
            return fail("Die Angaben zur MySQL-Datenbank fehlen.");
        // Nothing to merge: the stored database settings and password stay as they are.
        result.mysql = stored.mysql;
        return result;
    }
    if (!mysql->is_object())
        return fail("Die Angaben zur MySQL-Datenbank müssen ein JSON-Objekt sein.");

    // Types are checked whatever the kind, as the page may send these fields even when they are
    // hidden. Whether they are filled in matters only for "mysql", further down.
    std::string host = VORBLIN_TRY(optional_string(*mysql, "host", ""));
    std::string database = VORBLIN_TRY(optional_string(*mysql, "database", ""));
    std::string user = VORBLIN_TRY(optional_string(*mysql, "user", ""));
    std::string password = VORBLIN_TRY(optional_string(*mysql, "password", ""));
    const bool keep = VORBLIN_TRY(optional_bool(*mysql, "keep_password", false));
    const bool tls = VORBLIN_TRY(optional_bool(*mysql, "tls", true));
    const std::optional<long long> port = VORBLIN_TRY(optional_port(*mysql));
    bool port_valid = port.has_value() && *port >= 1 && *port <= 65535;

    if (result.kind == "mysql") {
        if (host.empty())
            return fail("Bitte den MySQL-Server angeben.");
        if (!port_valid)
            return fail("Der MySQL-Port muss eine ganze Zahl von 1 bis 65535 sein.");
        if (database.empty())
            return fail("Bitte den Namen der MySQL-Datenbank angeben.");
        if (user.empty())
            return fail("Bitte den MySQL-Benutzer angeben.");
    }

    result.mysql.host = std::move(host);
    result.mysql.database = std::move(database);
    result.mysql.user = std::move(user);
    result.mysql.tls = tls;
    // The page sends the hidden port field of the other kinds as it stands, empty as 0; such a
    // value is no port, so the stored one stays for the day the user picks MySQL again.
    result.mysql.port = port_valid ? static_cast<int>(*port) : stored.mysql.port;
    // A newly typed password wins even if keep_password is set. An empty one keeps the stored
    // password only on request; otherwise the password is dropped.
    if (!password.empty())
        result.mysql.password = std::move(password);
    else if (keep)
        result.mysql.password = stored.mysql.password;
    else
        result.mysql.password.reset();
    return result;
}

std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& data_dir)
{
    std::filesystem::path partial;
    // Builds the path up one part at a time: for "/home/u/data" it tries "/", "/home", "/home/u"
    // and "/home/u/data". Directories that already exist keep their mode.
    for (const auto& part : data_dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return fail("Das Datenverzeichnis " + data_dir.string() + " kann nicht angelegt werden.");
    }
    struct stat info { };
    // EEXIST is also what mkdir reports for an ordinary file of that name, so only this check
    // shows that the path really is a directory.
    if (::stat(data_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return fail("Das Datenverzeichnis " + data_dir.string() + " ist kein Verzeichnis.");
    return {};
}

std::expected<SettingsLock, std::string> SettingsLock::acquire(const std::filesystem::path& data_dir)
{
    // The lock needs a file of its own: store_settings replaces the settings file by a rename, and
    // a lock on the old file would not hold back a save that opens the new one.
    auto file = data_dir / ".settings.lock";
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd)
        return fail("Die Einstellungen in " + data_dir.string() + " können nicht gesperrt werden.");
    // Waits without a time limit until the other holder closes its descriptor; a signal only
    // restarts the wait. Each call opens the file anew, so a second acquire while the same thread
    // still holds the first would wait forever.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            return fail("Die Einstellungen in " + data_dir.string() + " können nicht gesperrt werden.");
    }
    return SettingsLock(std::move(fd));
}

std::expected<void, std::string> store_settings(
    const std::filesystem::path& data_dir, const Settings& settings)
{
    Json mysql {
        { "host", settings.mysql.host },
        { "port", settings.mysql.port },
        { "database", settings.mysql.database },
        { "user", settings.mysql.user },
        { "tls", settings.mysql.tls },
    };
    // Without a password the member is left out altogether, which load_settings reads back as none
    // stored.
    if (settings.mysql.password)
        mysql["password"] = *settings.mysql.password;
    Json stored {
        { "version", 1 },
        { "kind", settings.kind },
        { "server_url", settings.server_url ? Json(*settings.server_url) : Json(nullptr) },
        { "mysql", std::move(mysql) },
        { "configured", settings.configured },
    };
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw in the middle of a save.
    std::string text = stored.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";

    const std::string write_error = "Die Einstellungen können nicht in " + data_dir.string()
        + " gespeichert werden. Die bisherigen Einstellungen bleiben erhalten.";
    // The temporary file lies in the data directory itself, so that the rename below stays
    // within one file system and replaces the old file in a single step.
    std::string pattern = (data_dir / ".settings.json.XXXXXX").string();
    // mkostemp creates the file with mode 0600, so the password is never readable by others,
    // not even for a moment.
    int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (raw < 0)
        return fail(write_error);
    // By now mkostemp has put the real name in place of the X's in `pattern`. From here on every
    // early return removes the file.
    TempFile temp(pattern, UniqueFd(raw));
    // The order matters: the data must be on disk before the rename, or a crash could leave the
    // final name pointing at an empty or partial file. Closing comes last because it too can
    // report a write error.
    if (::fchmod(temp.fd(), 0600) != 0 || !shell::io::write_all(temp.fd(), text) || ::fsync(temp.fd()) != 0
        || !temp.close())
        return fail(write_error);
    auto target = data_dir / settings_file_name;
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return fail(write_error);
    temp.commit();
    // Without this the rename itself may be lost in a crash, bringing the old settings back.
    UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new settings are already in place at this point, so this error, unlike the earlier ones,
    // does not mean that the old ones were kept.
    if (!dir || ::fsync(dir.get()) != 0)
        return fail("Die Einstellungen wurden geschrieben, aber das Datenverzeichnis " + data_dir.string()
            + " konnte nicht auf den Datenträger geschrieben werden.");
    return {};
}

}  // namespace vorblin::devbackend
