#include "serve.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "checks.hpp"
#include "glib_ptr.hpp"
#include "settings.hpp"
#include "shell/fd.hpp"
#include "shell/html.hpp"
#include "shell/platform.hpp"

namespace vorblin::devbackend {

namespace {

// The launcher page's origin: the only one that may read the health answer and frame the pages.
constexpr const char* launcher_origin = "vorblin://localhost";
constexpr const char* page_policy
    = "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors vorblin://localhost";
constexpr const char* sqlite_file_name = "vorblin-dev.sqlite3";

// Nothing this server answers takes a body, but a request may carry one up to the size of the
// largest settings record the launcher's form can make: an address of a few kilobytes, the
// MySQL fields and a password, at most six times as long with JSON's escapes.
constexpr goffset max_body_bytes = goffset { 64 } * 1024;
// A request has this long to arrive whole, headers and body, and a kept-alive connection this
// long to start the next one; a client that sends slower is cut off.
constexpr guint request_seconds = 10;
constexpr const char* deadline_key = "vorblin-request-deadline";

// The output goes to backend.log, which the user may read and send along with a bug report:
// these lines never carry a password.
void log_line(const std::string& text)
{
    // A log line that cannot be written is lost; there is nowhere else to report it.
    (void)std::fprintf(stderr, "vorblin-backend (Entwicklung): %s\n", text.c_str());
    (void)std::fflush(stderr);
}

struct SqliteClose {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteClose>;

struct Server {
    int port = 0;
    std::string storage;  // the storage in use, for the log and the start page
    SqliteDb sqlite;
    MysqlConnection mysql;
    GMainLoopPtr loop { g_main_loop_new(nullptr, FALSE) };
    pid_t parent = 0;
    std::string stop_reason;
};

std::expected<SqliteDb, std::string> open_sqlite(const std::filesystem::path& file)
{
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    SqliteDb db(raw);
    if (rc != SQLITE_OK)
        return std::unexpected("Die SQLite-Datenbank " + file.string()
            + " kann nicht geöffnet werden: " + (db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    // The first statement that touches the file is what creates it on disk, so the server is
    // healthy only once the database really exists.
    const char* setup = "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                        "INSERT INTO meta (key, value) VALUES ('last_start', datetime('now'))"
                        " ON CONFLICT(key) DO UPDATE SET value = excluded.value;";
    char* error = nullptr;
    if (sqlite3_exec(db.get(), setup, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "unbekannter Fehler";
        sqlite3_free(error);
        return std::unexpected(
            "Die SQLite-Datenbank " + file.string() + " kann nicht angelegt werden: " + text);
    }
    return db;
}

void set_text(SoupServerMessage* message, guint status, const char* type, const std::string& body)
{
    soup_server_message_set_status(message, status, nullptr);
    soup_server_message_set_response(message, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

std::string page(const std::string& title, const std::string& body)
{
    return "<!doctype html>\n<html lang=\"de\"><head><meta charset=\"utf-8\"><title>" + title
        + "</title><style>body{font-family:system-ui,sans-serif;margin:3rem;color:#1d2430}"
          "code{background:#eef1f5;padding:.1rem .3rem;border-radius:.2rem}</style></head><body>"
        + body + "</body></html>\n";
}

bool ascii_iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Whether the request names this server as its host. A page of any site that has its name
// resolve to 127.0.0.1 (DNS rebinding) would otherwise read the start page, with the database's
// path, host and user, as a page of its own origin; its requests carry its own name.
bool addressed_to_us(SoupServerMessage* message, int port)
{
    const char* host = soup_message_headers_get_one(soup_server_message_get_request_headers(message), "Host");
    if (!host)
        return false;
    const std::string suffix = ":" + std::to_string(port);
    std::string_view named(host);
    if (!named.ends_with(suffix))
        return false;
    named.remove_suffix(suffix.size());
    // The server listens on 127.0.0.1 only; [::1] would name it only if it listened there too.
    if (named != "127.0.0.1" && !ascii_iequal(named, "localhost"))
        return false;
    // An absolute request target overrides the Host header: it must name us as well.
    GUri* uri = soup_server_message_get_uri(message);
    const char* uri_host = uri ? g_uri_get_host(uri) : nullptr;
    return uri_host && (g_strcmp0(uri_host, "127.0.0.1") == 0 || ascii_iequal(uri_host, "localhost"))
        && g_uri_get_port(uri) == port;
}

// Answers with `status` and ends the connection. A request without a body gets the answer the
// usual way. With a body the server would read all of it first, however large, even with the
// answer already decided: so the answer goes out at once, and the connection is shut down
// before the body comes in. What of it is already here is dropped, not kept.
void refuse(SoupServerMessage* message, guint status)
{
    soup_server_message_set_status(message, status, nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
    SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
    const bool has_body = soup_message_headers_get_encoding(request) != SOUP_ENCODING_NONE;
    GSocket* socket = soup_server_message_get_socket(message);
    if (!has_body || !socket)
        return;
    soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
    // libsoup knows no phrase for 421.
    const char* phrase
        = status == SOUP_STATUS_MISDIRECTED_REQUEST ? "Misdirected Request" : soup_status_get_phrase(status);
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + phrase
        + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    // A few bytes into an empty send buffer; a client that does not take even those learns
    // nothing but the closed connection.
    (void)g_socket_send(socket, answer.data(), answer.size(), nullptr, nullptr);
    (void)g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    // Taken from the server and closed now: left to it, a connection whose client goes on sending
    // stayed open for minutes at times, the client blocked against a full receive buffer.
    if (GIOStream* stolen = soup_server_message_steal_connection(message)) {
        (void)g_io_stream_close(stolen, nullptr, nullptr);
        g_object_unref(stolen);
    }
}

// Runs once the request's headers are in, before its body is read: a request for another host
// or with a body too large for any request of ours is refused before it takes any memory.
void check_request_early(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data)
{
    const auto& server = *static_cast<const Server*>(data);
    if (!addressed_to_us(message, server.port)) {
        refuse(message, SOUP_STATUS_MISDIRECTED_REQUEST);
        return;
    }
    SoupMessageHeaders* request = soup_server_message_get_request_headers(message);
    switch (soup_message_headers_get_encoding(request)) {
    case SOUP_ENCODING_NONE:
        return;
    case SOUP_ENCODING_CONTENT_LENGTH:
        if (soup_message_headers_get_content_length(request) > max_body_bytes)
            refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
        return;
    default:
        // A body of unknown length could be of any size.
        refuse(message, SOUP_STATUS_LENGTH_REQUIRED);
        return;
    }
}

// The deadline of one request: cut off when it fires, removed once the request is read or gone.
struct RequestDeadline {
    guint source = 0;
    RequestDeadline() = default;
    RequestDeadline(const RequestDeadline&) = delete;
    RequestDeadline& operator=(const RequestDeadline&) = delete;
    ~RequestDeadline()
    {
        if (source != 0)
            g_source_remove(source);
    }
};

gboolean request_too_slow_cb(gpointer data)
{
    auto* message = static_cast<SoupServerMessage*>(data);
    static_cast<RequestDeadline*>(g_object_get_data(G_OBJECT(message), deadline_key))->source = 0;
    // Shut down, not closed: the connection still owns the descriptor and closes it itself.
    if (GSocket* socket = soup_server_message_get_socket(message))
        (void)g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    return G_SOURCE_REMOVE;
}

void request_started_cb(SoupServer*, SoupServerMessage* message, gpointer)
{
    auto deadline = std::make_unique<RequestDeadline>();
    deadline->source = g_timeout_add_seconds(request_seconds, request_too_slow_cb, message);
    g_object_set_data_full(G_OBJECT(message), deadline_key, deadline.release(),
        [](gpointer data) { std::unique_ptr<RequestDeadline>(static_cast<RequestDeadline*>(data)); });
    g_signal_connect(message, "got-body", G_CALLBACK(+[](SoupServerMessage* message, gpointer) {
        g_object_set_data(G_OBJECT(message), deadline_key, nullptr);
    }),
        nullptr);
}

void handle_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
{
    const auto& server = *static_cast<const Server*>(data);
    if (!addressed_to_us(message, server.port)) {
        // Nothing of ours in the answer, not even the page policy: it tells such a page nothing.
        soup_server_message_set_status(message, SOUP_STATUS_MISDIRECTED_REQUEST, nullptr);
        return;
    }
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Content-Security-Policy", page_policy);
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");

    const char* method = soup_server_message_get_method(message);
    if (g_strcmp0(method, SOUP_METHOD_GET) != 0 && g_strcmp0(method, SOUP_METHOD_HEAD) != 0) {
        soup_message_headers_replace(headers, "Allow", "GET, HEAD");
        set_text(
            message, SOUP_STATUS_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "Methode nicht erlaubt.\n");
        return;
    }
    std::string_view target = path ? path : "";
    if (target == "/healthz") {
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", launcher_origin);
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
        set_text(message, SOUP_STATUS_OK, "application/json", R"({"status":"ok"})");
        return;
    }
    if (target == "/" || target == "/index.html") {
        set_text(message, SOUP_STATUS_OK, "text/html; charset=utf-8",
            page("Vorblin – Entwicklungsserver",
                "<h1>Vorblin-Entwicklungsserver</h1>"
                "<p>Dies ist der Entwicklungsserver von Vorblin, nicht die Vorblin-Anwendung "
                "selbst. Er zeigt, dass die Desktop-Shell ihn gestartet hat und erreicht.</p>"
                "<p>Verwendeter Speicher: "
                    + vorblin::shell::html_escape(server.storage) + "</p>"));
        return;
    }
    set_text(message, SOUP_STATUS_NOT_FOUND, "text/html; charset=utf-8",
        page("Seite nicht gefunden",
            "<h1>Seite nicht gefunden</h1><p>Diese Seite gibt es auf dem "
            "Vorblin-Entwicklungsserver nicht.</p>"));
}

gboolean on_signal(gpointer data)
{
    auto& server = *static_cast<Server*>(data);
    server.stop_reason = "Signal zum Beenden erhalten, der Server wird beendet.";
    g_main_loop_quit(server.loop.get());
    return G_SOURCE_CONTINUE;
}

gboolean on_parent_exit(gint, GIOCondition, gpointer data)
{
    auto& server = *static_cast<Server*>(data);
    server.stop_reason
        = "Der Elternprozess " + std::to_string(server.parent) + " ist beendet, der Server wird beendet.";
    g_main_loop_quit(server.loop.get());
    return G_SOURCE_CONTINUE;
}

// Without a pin on the parent (an old kernel, a sandbox that forbids it) it is polled instead.
gboolean on_parent_poll(gpointer data)
{
    auto& server = *static_cast<Server*>(data);
    if (::kill(server.parent, 0) != 0 && errno == ESRCH)
        on_parent_exit(-1, G_IO_IN, data);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int serve(const ServeOptions& options)
{
    Server server;
    server.port = options.port;
    server.parent = options.parent_pid;

    // Watch the parent before anything slow happens, so that a shell that died during start-up
    // does not leave this server behind.
    const auto parent = platform::ProcessHandle::open(options.parent_pid);
    SourceId parent_watch;
    if (parent.pinned()) {
        parent_watch = SourceId(g_unix_fd_add(parent.exit_descriptor(), G_IO_IN, on_parent_exit, &server));
    } else if (errno == ESRCH) {
        log_line("Der Elternprozess " + std::to_string(options.parent_pid)
            + " läuft nicht mehr, der Server startet nicht.");
        return 1;
    } else {
        parent_watch = SourceId(g_timeout_add(250, on_parent_poll, &server));
    }
    if (auto made = ensure_data_dir(options.data_dir); !made) {
        log_line(made.error());
        return 1;
    }
    auto settings = load_settings(options.data_dir);
    if (!settings) {
        log_line(settings.error());
        return 1;
    }
    if (settings->kind == "mysql") {
        const auto& mysql = settings->mysql;
        server.storage = "MySQL-Datenbank „" + mysql.database + "“ auf " + mysql.host + ":"
            + std::to_string(mysql.port) + " als Benutzer „" + mysql.user + "“";
        auto connection = connect_mysql(mysql);
        if (!connection) {
            log_line(connection.error());
            return 1;
        }
        server.mysql = std::move(*connection);
    } else {
        // The shell starts no local server for a remote one; run on SQLite anyway, so that a
        // developer who starts this program by hand still gets a working server.
        auto file = options.data_dir / sqlite_file_name;
        server.storage = "SQLite-Datenbank " + file.string();
        auto db = open_sqlite(file);
        if (!db) {
            log_line(db.error());
            return 1;
        }
        server.sqlite = std::move(*db);
    }

    GObjectPtr<SoupServer> http(static_cast<SoupServer*>(
        g_object_new(SOUP_TYPE_SERVER, "server-header", "vorblin-backend-dev", nullptr)));
    soup_server_add_early_handler(http.get(), nullptr, check_request_early, &server, nullptr);
    soup_server_add_handler(http.get(), nullptr, handle_request, &server, nullptr);
    g_signal_connect(http.get(), "request-started", G_CALLBACK(request_started_cb), nullptr);
    GObjectPtr<GSocketAddress> address(
        g_inet_socket_address_new_from_string("127.0.0.1", static_cast<guint>(options.port)));
    ErrorOut error;
    if (!soup_server_listen(
            http.get(), address.get(), static_cast<SoupServerListenOptions>(0), error.out())) {
        log_line("Port " + std::to_string(options.port)
            + " auf 127.0.0.1 ist nicht verfügbar: " + error.message());
        return 1;
    }
    // Only now: until here SIGTERM keeps its default action and ends a start-up that is still
    // connecting at once, instead of waiting for the connection attempt to time out.
    SourceId term_watch(g_unix_signal_add(SIGTERM, on_signal, &server));
    SourceId int_watch(g_unix_signal_add(SIGINT, on_signal, &server));
    log_line("Speicher: " + server.storage + ".");
    log_line("Bereit auf http://127.0.0.1:" + std::to_string(options.port) + "/.");

    g_main_loop_run(server.loop.get());

    log_line(server.stop_reason);
    soup_server_disconnect(http.get());
    return 0;
}

}  // namespace vorblin::devbackend
