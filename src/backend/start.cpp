#include "backend/start.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "backend/action.hpp"
#include "backend/early_start.hpp"
#include "backend/read_ahead.hpp"
#include "backend/server_owner.hpp"
#include "backend/server_record.hpp"
#include "shell/platform.hpp"
#include "url/url.hpp"

namespace vorblin::backend {

namespace {

const std::string server_label = "server";

bool is_web_address(const url::Url& address)
{
    return address.scheme() == "http" || address.scheme() == "https";
}

JsonResult start_remote(shell::App& app, Backend& backend, const Json& settings)
{
    auto stored = settings.find("server_url");
    if (stored == settings.end() || !stored->is_string())
        return std::unexpected(std::string("Server-Adresse fehlt"));
    const std::string& address = stored->get_ref<const std::string&>();
    auto parsed = url::parse(address);
    // Only a web server is opened: javascript: would run in whatever the window shows, and
    // vorblin: would put the launcher page into a window that is not the launcher's.
    if (!parsed || !is_web_address(*parsed))
        return std::unexpected(std::string("Ungültige Server-Adresse"));
    const std::string href = parsed->href();

    auto& windows = app.windows();
    if (windows.exists(server_label)) {
        if (!windows.navigate(server_label, href))
            return std::unexpected(std::string("Server konnte nicht geöffnet werden"));
        (void)windows.show(server_label);
        (void)windows.focus(server_label);
    } else if (!windows.create(server_window(href))) {
        return std::unexpected(std::string("Serverfenster konnte nicht geöffnet werden"));
    }

    stop(backend);
    (void)end_left_server(desktop(app).data_dir);
    // The page gets the address as the user stored it; only the window needs the parsed form.
    return Json { { "remote", true }, { "url", address } };
}

JsonResult launch_local(shell::App& app, Desktop& state, Backend& backend, bool& taken);

JsonResult start_local(shell::App& app, Desktop& state, Backend& backend)
{
    auto& windows = app.windows();
    if (windows.exists(server_label))
        (void)windows.close(server_label);

    stop(backend);
    // A server that an earlier shell left behind (it was killed) must not share the data.
    if (auto left = end_left_server(state.data_dir); !left)
        return std::unexpected(left.error());

    // A port that someone took before our server could bind it is given up for another, once.
    bool taken = false;
    JsonResult answer = launch_local(app, state, backend, taken);
    if (!answer && taken)
        answer = launch_local(app, state, backend, taken);
    return answer;
}

JsonResult launch_local(shell::App& app, Desktop& state, Backend& backend, bool& taken)
{
    std::uint16_t port = 0;
    {
        shell::UniqueFd listener(platform::tcp_socket());
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (!listener
            || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return std::unexpected(std::string("Kein lokaler Port verfügbar"));
        sockaddr_in bound {};
        socklen_t length = sizeof bound;
        if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            return std::unexpected(std::string("Port nicht verfügbar"));
        port = ntohs(bound.sin_port);
        // The listener closes here: the server binds the port itself.
    }

    const std::filesystem::path log_path = state.data_dir / "backend.log";
    // The servers' output may name the user's database and host: readable by the user alone. Only a
    // plain file is the log: a link could send it elsewhere, and a FIFO without a reader would hold
    // the start (and the page waiting on it) forever.
    shell::UniqueFd log(
        ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat log_status { };
    if (!log || ::fstat(log.get(), &log_status) != 0 || !S_ISREG(log_status.st_mode))
        return std::unexpected(std::string("Logdatei nicht beschreibbar"));

    auto cmd = command(app);
    if (!cmd)
        return std::unexpected(cmd.error());
    cmd->args = {
        "serve",
        "--data-dir",
        state.data_dir.string(),
        "--port",
        std::to_string(port),
        "--parent-pid",
        std::to_string(::getpid()),
    };

    shell::UniqueFd log_copy(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
    if (!log_copy)
        return std::unexpected(std::string("Logdatei nicht verfügbar"));
    cmd->stdin_fd = null_device;
    cmd->stdout_fd = log_copy.get();
    cmd->stderr_fd = log.get();

    auto child = state.launches.launch(*cmd);
    if (!child)
        return std::unexpected(std::string("Backend konnte nicht gestartet werden"));
    // A server without its note could outlive a killed shell unnoticed: it is not kept.
    if (auto noted = record_server(state.data_dir, child->pid()); !noted) {
        note_in_server_log(state.data_dir, noted.error());
        Backend unnoted { .child = std::move(*child) };
        stop(unnoted);
        return std::unexpected(noted.error());
    }
    // The address goes out only once the port is our server's (see server_owner.hpp).
    auto owned = await_own_listener(*child, port, std::chrono::steady_clock::now() + listen_wait,
        [&state] { return state.launches.closed(); });
    if (!owned) {
        note_in_server_log(state.data_dir, owner_trouble_log(owned.error(), port));
        Backend refused { .child = std::move(*child) };
        stop(refused);
        forget_server(state.data_dir);
        taken = owned.error() == OwnerTrouble::Taken;
        return std::unexpected(owner_trouble_message(owned.error()));
    }
    backend.child = std::move(*child);
    backend.port = port;
    return Json { { "url", "http://127.0.0.1:" + std::to_string(port) } };
}

}  // namespace

shell::WindowSpec server_window(std::string url)
{
    return shell::WindowSpec {
        .label = server_label,
        .url = std::move(url),
        .title = "Vorblin · Server",
        .width = 1280,
        .height = 860,
        .min_width = 640,
        .min_height = 480,
        .launcher = false,
    };
}

JsonResult start(shell::App& app)
{
    Desktop& state = desktop(app);
    auto guard = state.backend.lock();
    // After the exit hook no start launches anything; nobody reads the answer any more.
    if (guard.broken() || state.launches.closed())
        return std::unexpected(std::string("Backend ist beschäftigt"));

    auto settings = read_for_start(app);
    if (!settings)
        return std::unexpected(settings.error());

    // Only the exact string "server" means a remote server; anything else, a missing kind or a
    // read answer that is no object included, starts the local one.
    bool remote = false;
    if (settings->is_object()) {
        auto kind = settings->find("kind");
        remote
            = kind != settings->end() && kind->is_string() && kind->get_ref<const std::string&>() == "server";
    }
    if (remote)
        return start_remote(app, *guard, *settings);
    // The server started while the page loaded, when nothing has changed since.
    if (auto taken = take_early_server(app, *guard))
        return *std::move(taken);
    return start_local(app, state, *guard);
}

JsonResult launch_local_server(shell::App& app, Backend& backend)
{
    return start_local(app, desktop(app), backend);
}

}  // namespace vorblin::backend
