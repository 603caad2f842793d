#include "checks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <libsoup/soup.h>

#include <cerrno>
#include <string>
#include <utility>

#include "glib_ptr.hpp"
#include "shell/expected.hpp"
#include "shell/fd.hpp"
#include "shell/io.hpp"

namespace vorblin::devbackend {

namespace {

// Seconds that a check may wait for an answer: long enough for a slow network, short enough
// that the user is not left waiting on the page's "Verbindung wird geprüft …".
constexpr unsigned check_timeout_seconds = 5;

JsonResult check_data_dir(const std::filesystem::path& data_dir)
{
    const std::string message = "Das Datenverzeichnis " + data_dir.string() + " ist nicht beschreibbar.";
    VORBLIN_TRY(ensure_data_dir(data_dir));
    // O_TMPFILE would leave no trace even after a crash, but not every file system has it.
    std::string pattern = (data_dir / ".write-test.XXXXXX").string();
    int raw = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (raw < 0)
        return fail(message);
    shell::UniqueFd fd(raw);
    bool written = shell::io::write_all(fd.get(), "ok") && ::fsync(fd.get()) == 0;
    fd.reset();
    (void)::unlink(pattern.c_str());
    if (!written)
        return fail(message);
    return Json { { "ok", true }, { "message", "Das Datenverzeichnis ist beschreibbar." } };
}

JsonResult check_server(const std::string& url)
{
    GObjectPtr<SoupSession> session(soup_session_new_with_options("timeout", check_timeout_seconds,
        "idle-timeout", check_timeout_seconds, "user-agent", "vorblin-backend-dev", nullptr));
    GObjectPtr<SoupMessage> message(soup_message_new(SOUP_METHOD_GET, url.c_str()));
    if (!message)
        return fail("Ungültige Server-Adresse.");
    ErrorOut error;
    GBytesPtr body(soup_session_send_and_read(session.get(), message.get(), nullptr, error.out()));
    if (error) {
        if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            return fail("Der Vorblin-Server antwortet nicht (Zeitüberschreitung nach "
                + std::to_string(check_timeout_seconds) + " Sekunden).");
        if (error.get()->domain == G_TLS_ERROR)
            return fail("Die sichere Verbindung zum Vorblin-Server ist fehlgeschlagen: " + error.message());
        return fail("Der Vorblin-Server ist nicht erreichbar: " + error.message());
    }
    guint status = soup_message_get_status(message.get());
    // Any answer shows the address is reachable; a server error means the Vorblin server
    // behind it, or a proxy in front of it, is not working.
    if (status >= 500)
        return fail("Der Vorblin-Server meldet einen Fehler (HTTP " + std::to_string(status) + ").");
    return Json { { "ok", true },
        { "message", "Der Vorblin-Server ist erreichbar (HTTP " + std::to_string(status) + ")." } };
}

JsonResult check_mysql(const MysqlSettings& mysql)
{
    const MysqlConnection connection = VORBLIN_TRY(connect_mysql(mysql));
    if (mysql_ping(connection.get()) != 0)
        return fail(std::string("MySQL-Verbindung fehlgeschlagen: ") + mysql_error(connection.get()));
    return Json { { "ok", true }, { "message", "Die MySQL-Datenbank ist erreichbar." } };
}

}  // namespace

std::expected<MysqlConnection, std::string> connect_mysql(const MysqlSettings& mysql)
{
    MysqlConnection connection(mysql_init(nullptr));
    if (!connection)
        return fail("MySQL-Verbindung fehlgeschlagen: zu wenig Speicher.");
    unsigned timeout = check_timeout_seconds;
    mysql_options(connection.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    mysql_options(connection.get(), MYSQL_OPT_READ_TIMEOUT, &timeout);
    mysql_options(connection.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    // UTF-8, so that the server's reasons reach the page undamaged.
    mysql_options(connection.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Never let a server read files of this computer through LOAD DATA LOCAL.
    unsigned no_local_infile = 0;
    mysql_options(connection.get(), MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
    if (mysql.tls) {
        my_bool on = 1;
        mysql_options(connection.get(), MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_options(connection.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
    }
    const char* password = mysql.password ? mysql.password->c_str() : nullptr;
    if (!mysql_real_connect(connection.get(), mysql.host.c_str(), mysql.user.c_str(), password,
            mysql.database.c_str(), static_cast<unsigned>(mysql.port), nullptr, 0))
        return fail(std::string("MySQL-Verbindung fehlgeschlagen: ") + mysql_error(connection.get()));
    return connection;
}

JsonResult check_settings(const Settings& settings, const std::filesystem::path& data_dir)
{
    if (settings.kind == "server")
        return check_server(settings.server_url.value_or(""));
    if (settings.kind == "mysql")
        return check_mysql(settings.mysql);
    return check_data_dir(data_dir);
}

}  // namespace vorblin::devbackend
