// The floor of this stack: the least a GTK 4 + WebKitGTK 6.0 program does to show the launcher
// page and answer its read. It serves the three page files (read from disk at start) from a
// custom scheme, starts loading before it presents its window, and carries the page's calls
// over a second custom scheme, running the backend program on the main thread for
// "desktop_read". No application object, no instance guard, no policy, no origin checks, no
// worker threads: whatever the shell spends beyond this is the shell's own cost.
//
//   vorblin-floor startup --backend PATH [--ui DIR]
//   vorblin-floor bridge --fixture PATH [--rounds N] [--per-round M] [--ui DIR]
//   ... --with-application | --with-menubar | --with-icon | --with-new-context
//       (each adds one thing that the shell does, to find where its start-up time goes)
//   ... --never: hardware-acceleration policy NEVER, as the shell chooses on software GL (the
//       driver gives it the shell's GSK_RENDERER too), so that both render the same way
#include <fcntl.h>
#include <libsoup/soup.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_page.hpp"
#include "recorder.hpp"

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct HeadersUnref {
    void operator()(SoupMessageHeaders* headers) const { soup_message_headers_unref(headers); }
};
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct LoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct ScriptUnref {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

struct Page {
    std::string content;
    const char* mime;
};

struct Floor {
    std::map<std::string, Page, std::less<>> pages;
    std::string backend;
    std::string data_dir;
    vorblin::bench::Recorder* recorder = nullptr;
};

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string path_of(WebKitURISchemeRequest* request)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    return path ? path : "";
}

void serve_page(WebKitURISchemeRequest* request, gpointer data)
{
    auto& floor = *static_cast<Floor*>(data);
    auto page = floor.pages.find(path_of(request));
    if (page == floor.pages.end()) {
        std::unique_ptr<GError, ErrorFree> error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    const auto& content = page->second.content;
    std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new_static(content.data(), content.size()));
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    webkit_uri_scheme_request_finish(
        request, stream.get(), static_cast<gint64>(page->second.content.size()), page->second.mime);
}

void answer(WebKitURISchemeRequest* request, int status, const std::string& body)
{
    std::unique_ptr<GBytes, BytesUnref> bytes(g_bytes_new(body.data(), body.size()));
    GPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    GPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
    std::unique_ptr<SoupMessageHeaders, HeadersUnref> headers(
        soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    // The page's fetch is cross-origin (vorblin: to ipc:), so the answer must allow its origin.
    soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", "vorblin://localhost");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::string read_body(WebKitURISchemeRequest* request)
{
    std::string body;
    GPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
    if (!stream)
        return body;
    char buffer[16384];
    for (gssize n; (n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, nullptr)) > 0;)
        body.append(buffer, static_cast<std::size_t>(n));
    return body;
}

// The backend's read action, run to its end on the main thread.
std::string run_read(const Floor& floor)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = floor.backend, action = "read", option = "--data-dir", dir = floor.data_dir;
    char* argv[] = { program.data(), action.data(), option.data(), dir.data(), nullptr };
    pid_t pid = -1;
    int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; !failed && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (!failed)
        (void)::waitpid(pid, &status, 0);
    return out;
}

void serve_call(WebKitURISchemeRequest* request, gpointer data)
{
    auto& floor = *static_cast<Floor*>(data);
    std::string name = path_of(request);
    if (name.starts_with('/'))
        name.erase(0, 1);
    floor.recorder->arrived(name);
    auto args = nlohmann::json::parse(read_body(request), nullptr, false);
    if (args.is_discarded())
        args = nlohmann::json::object();
    nlohmann::json value;
    if (floor.recorder->answer(name, args, value)) {
        answer(request, 200, value.dump());
        return;
    }
    if (name == "desktop_read") {
        const auto start = vorblin::bench::monotonic_ns();
        auto out = run_read(floor);
        floor.recorder->handled(vorblin::bench::monotonic_ns() - start);
        answer(request, out.empty() ? 500 : 200, out.empty() ? std::string("\"read failed\"") : out);
        return;
    }
    answer(request, 404, nlohmann::json("no command " + name).dump());
}

// The page's view of the bridge: one promise per call over fetch, as small as it gets.
constexpr const char* bridge_script = R"js((function () {
  function invoke(command, args) {
    return fetch('ipc://localhost/' + command, {method: 'POST', body: JSON.stringify(args || {})})
      .then(function (response) {
        return response.json().then(function (value) {
          if (!response.ok)
            throw value;
          return value;
        });
      });
  }
  window.vorblin = {invoke: invoke};
})();
)js";

// Switches that add one thing the shell does to the floor, one at a time, to find out which of
// them costs start-up time. Without them the floor is the floor.
struct Extras {
    bool application = false;  // a GtkApplication (non-unique, with the shell's identifier)
    bool menubar = false;      // its menu bar with the shell's menus; implies application
    bool icon = false;         // the shell's default window icon name
    bool new_context = false;  // a web context of its own instead of the default one
    bool never = false;        // hardware-acceleration policy NEVER
};

struct Start {
    Floor* floor;
    Extras extras;
    WebKitWebContext* context;
    std::string observer;
    std::unique_ptr<GMainLoop, LoopUnref> loop;
};

void add_menubar(GtkApplication* application)
{
    GPtr<GMenu> bar(g_menu_new());
    const std::pair<const char*, std::vector<const char*>> menus[] = {
        { "Vorblin", { "Über Vorblin", "Beenden" } },
        { "Datei", { "Fenster schließen" } },
        { "Bearbeiten",
            { "Rückgängig", "Wiederholen", "Ausschneiden", "Kopieren", "Einfügen", "Alles auswählen" } },
        { "Ansicht", { "Vollbild" } },
        { "Fenster", { "Minimieren", "Maximieren", "Fenster schließen" } },
        { "Hilfe", {} },
    };
    for (const auto& [title, items] : menus) {
        GPtr<GMenu> menu(g_menu_new());
        for (const char* item : items)
            g_menu_append(menu.get(), item, "app.quit");
        g_menu_append_submenu(bar.get(), title, G_MENU_MODEL(menu.get()));
    }
    gtk_application_set_menubar(application, G_MENU_MODEL(bar.get()));
}

void open_window(Start& start, GtkApplication* application)
{
    GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    for (const char* source : { bridge_script, start.observer.c_str() }) {
        std::unique_ptr<WebKitUserScript, ScriptUnref> script(
            webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    }
    GPtr<WebKitSettings> settings(webkit_settings_new());
    if (start.extras.never)
        webkit_settings_set_hardware_acceleration_policy(
            settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The window owns the view, and the view keeps its own references to settings and content manager.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", start.context, "settings",
        settings.get(), "user-content-manager", content.get(), nullptr));
    auto* window = GTK_WINDOW(application ? gtk_application_window_new(application) : gtk_window_new());
    if (application && start.extras.menubar)
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
    gtk_window_set_title(window, "Vorblin");
    gtk_window_set_default_size(window, 1280, 860);
    gtk_window_set_child(window, GTK_WIDGET(view));
    if (!application)
        g_signal_connect_swapped(window, "destroy", G_CALLBACK(g_main_loop_quit), start.loop.get());
    // Loading first lets the web process start its work while the window is being mapped.
    webkit_web_view_load_uri(view, "vorblin://localhost/index.html");
    gtk_window_present(window);
    vorblin::bench::report("presented", std::to_string(vorblin::bench::realtime_ns()));
}

}  // namespace

int main(int argc, char** argv)
{
    const auto started = vorblin::bench::realtime_ns();
    bool bridge = false;
    std::string backend, fixture, ui = VORBLIN_BENCH_UI_DIR;
    int rounds = 10, per_round = 50;
    Extras extras;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "bridge")
            bridge = true;
        else if (arg == "--backend" && i + 1 < argc)
            backend = argv[++i];
        else if (arg == "--fixture" && i + 1 < argc)
            fixture = argv[++i];
        else if (arg == "--ui" && i + 1 < argc)
            ui = argv[++i];
        else if (arg == "--rounds" && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else if (arg == "--per-round" && i + 1 < argc)
            per_round = std::atoi(argv[++i]);
        else if (arg == "--with-application")
            extras.application = true;
        else if (arg == "--with-menubar")
            extras.application = extras.menubar = true;
        else if (arg == "--with-icon")
            extras.icon = true;
        else if (arg == "--with-new-context")
            extras.new_context = true;
        else if (arg == "--never")
            extras.never = true;
    }
    if (bridge)
        backend = fixture;
    if (backend.empty()) {
        std::cerr << "vorblin-floor needs --backend (startup) or --fixture (bridge)\n";
        return 2;
    }
    vorblin::bench::report("main", std::to_string(started));
    if (!gtk_init_check()) {
        std::cerr << "no display\n";
        return 1;
    }

    Floor floor;
    vorblin::bench::Recorder recorder(fixture);
    floor.recorder = &recorder;
    floor.backend = backend;
    // The same data directory as the shell's, so that the backend does the same work.
    floor.data_dir = std::string(g_get_user_data_dir()) + "/de.vorblin.vorblin.desktop";
    (void)g_mkdir_with_parents(floor.data_dir.c_str(), 0777);
    floor.pages.emplace("/index.html", Page { read_file(ui + "/index.html"), "text/html" });
    floor.pages.emplace("/desktop.css", Page { read_file(ui + "/desktop.css"), "text/css" });
    floor.pages.emplace("/desktop.js", Page { read_file(ui + "/desktop.js"), "text/javascript" });

    GPtr<WebKitWebContext> own_context(extras.new_context ? webkit_web_context_new() : nullptr);
    Start start { &floor, extras, own_context ? own_context.get() : webkit_web_context_get_default(),
        vorblin::bench::observer_script(bridge, rounds, per_round), nullptr };
    webkit_web_context_register_uri_scheme(start.context, "vorblin", serve_page, &floor, nullptr);
    webkit_web_context_register_uri_scheme(start.context, "ipc", serve_call, &floor, nullptr);
    if (extras.icon)
        gtk_window_set_default_icon_name("de.vorblin.vorblin.desktop");

    if (extras.application) {
        GPtr<GtkApplication> application(
            gtk_application_new("de.vorblin.vorblin.desktop", G_APPLICATION_NON_UNIQUE));
        g_signal_connect(application.get(), "startup", G_CALLBACK(+[](GApplication* app, gpointer data) {
            if (static_cast<Start*>(data)->extras.menubar)
                add_menubar(GTK_APPLICATION(app));
        }),
            &start);
        g_signal_connect(application.get(), "activate", G_CALLBACK(+[](GApplication* app, gpointer data) {
            open_window(*static_cast<Start*>(data), GTK_APPLICATION(app));
        }),
            &start);
        return g_application_run(G_APPLICATION(application.get()), 0, nullptr);
    }
    start.loop.reset(g_main_loop_new(nullptr, FALSE));
    open_window(start, nullptr);
    g_main_loop_run(start.loop.get());
    return 0;
}
