/*
 * Supports GUI tests with compressed assets, an in-process application and an HTTP server.
 * GuiApp::run wraps the caller's event hook, builds the application and, on Ready, posts the test
 * body to the main loop; the body then drives windows through the wait and eval helpers, which
 * iterate that same loop. HttpFixture keeps its server on a second thread with its own GLib
 * context, and the two threads share the handler and hit maps under one mutex. Both fixtures must
 * outlive whatever still uses them: handlers run on the server thread until the destructor has
 * joined it.
 */
#include "harness.hpp"

#include <brotli/encode.h>
#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

#include "shell/gtk/glib_ptr.hpp"

namespace vorblin::test {

namespace testing = shell::gtk::testing;
using shell::GRef;

std::filesystem::path artifact_dir()
{
    std::filesystem::path dir = VORBLIN_TEST_BUILD_DIR "/test-artifacts";
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path scratch_dir(std::string_view name)
{
    // Process id and counter keep names apart: two calls with "webdata" in process 812 give
    // webdata-812-0 and webdata-812-1 if nothing else called in between.
    static std::atomic<int> counter { 0 };
    auto dir = std::filesystem::path(VORBLIN_TEST_BUILD_DIR "/test-scratch")
        / (std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids come round again, so an earlier run may have left a directory of this name.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// ---------------------------------------------------------------------------------------

AssetTable& AssetTable::add(std::string key, std::string mime, std::string content)
{
    // Allocated on its own so that growth of stored_ moves only the pointer; even short strings,
    // kept inside the string object, stay at their address.
    auto stored = std::make_unique<Stored>();
    stored->key = std::move(key);
    stored->mime = std::move(mime);
    stored->content = std::move(content);
    std::size_t size = BrotliEncoderMaxCompressedSize(stored->content.size());
    stored->compressed.resize(size == 0 ? 64 : size);
    // Capacity on the way in, bytes written on the way out; the buffer is then cut to that length.
    size = stored->compressed.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
            stored->content.size(), reinterpret_cast<const std::uint8_t*>(stored->content.data()), &size,
            stored->compressed.data()))
        throw std::runtime_error("brotli compression failed");
    stored->compressed.resize(size);
    stored_.push_back(std::move(stored));
    // The views point into the stored strings, which never move.
    assets_.clear();
    // The table is rebuilt on every add, so a span from an earlier assets() call must be fetched
    // again.
    for (const auto& entry : stored_)
        assets_.push_back(shell::Asset { entry->key, entry->mime, entry->compressed, entry->content.size() });
    return *this;
}

// Returns the uncompressed text. With duplicate keys the first one added wins; an unknown key
// throws.
const std::string& AssetTable::source(std::string_view key) const
{
    for (const auto& entry : stored_)
        if (entry->key == key)
            return entry->content;
    throw std::out_of_range(std::string(key));
}

// ---------------------------------------------------------------------------------------

GuiApp::GuiApp(shell::Config config, shell::Hooks hooks, testing::Options options)
    : config_(std::move(config)), hooks_(std::move(hooks)), options_(std::move(options))
{
    // Only the parent is created here; the "guard" directory itself does not exist yet.
    if (!options_.instance_dir)
        options_.instance_dir = scratch_dir("instance") / "guard";
    if (!options_.web_data_dir)
        options_.web_data_dir = scratch_dir("webdata");
}

GuiApp::~GuiApp() = default;

// Valid only once run() has built the application; before that application_ is null.
shell::App& GuiApp::app()
{
    return application_->app();
}

int GuiApp::run(const std::function<void(GuiApp&)>& body)
{
    // Wrapping a copy leaves hooks_ with the caller's own handler, so another run would not wrap
    // the wrapper.
    auto hooks = hooks_;
    auto user_event = hooks_.on_event;
    hooks.on_event = [this, user_event, &body](shell::App& app, shell::AppEvent event) {
        // Recorded before the caller's handler runs, so that handler already finds the event in
        // events().
        events_.push_back(event);
        if (user_event)
            user_event(app, event);
        if (event != shell::AppEvent::Ready)
            return;
        // The body runs from its own main-loop callback, after Ready has been delivered.
        testing::post([this, &body, &app] {
            body(*this);
            app.quit();
        });
    };
    auto built = testing::build(config_, std::move(hooks), options_);
    if (!built) {
        build_error_ = built.error();
        return -1;
    }
    // A build can succeed without an application when another instance took the launch; a test
    // needs its own, so this counts as failure.
    if (!built->application) {
        build_error_ = "handed over to a running instance";
        return -1;
    }
    // Stored before the loop starts because the body reaches the application through app().
    application_ = std::move(built->application);
    return application_->run();
}

bool GuiApp::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    return testing::iterate_until(done, timeout);
}

bool GuiApp::wait_loaded(std::string_view label, std::chrono::milliseconds timeout)
{
    std::string name(label);
    return wait_until(
        [&] {
            // A window that has not begun its first load is not loading either, so an empty URI
            // also means keep waiting.
            if (testing::is_loading(app(), name) || testing::uri(app(), name).empty())
                return false;
            auto state = testing::evaluate(app(), name, "return document.readyState;");
            // A failed evaluation counts as not ready and is tried again until the deadline.
            return state && *state == "complete";
        },
        timeout);
}

shell::JsonResult GuiApp::eval(std::string_view label, std::string_view body)
{
    return testing::evaluate(app(), label, body);
}

std::expected<std::filesystem::path, std::string> GuiApp::snapshot(
    std::string_view label, std::string_view name)
{
    auto file = artifact_dir() / (std::string(name) + ".png");
    if (auto written = testing::snapshot(app(), label, file); !written)
        return std::unexpected(written.error());
    return file;
}

// ---------------------------------------------------------------------------------------

struct HttpFixture::Impl {
    // Guards handlers and hits, which the test's thread and the server thread both use.
    mutable std::mutex mutex;
    std::map<std::string, Handler, std::less<>> handlers;
    std::map<std::string, std::size_t, std::less<>> hits;

    GMainContext* context = nullptr;  // owned by the thread below
    GMainLoop* loop = nullptr;
    std::thread thread;

    // Runs on the server thread: copies the request into plain strings, picks the handler by exact
    // path and sends its response, or a 404 if there is none.
    static void serve(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data)
    {
        auto& self = *static_cast<Impl*>(data);
        Request request;
        request.method = soup_server_message_get_method(message);
        request.path = path;
        auto* uri = soup_server_message_get_uri(message);
        if (const char* query = g_uri_get_query(uri))
            request.query = query;
        auto* body = soup_server_message_get_request_body(message);
        shell::GBytesPtr bytes(soup_message_body_flatten(body));
        gsize size = 0;
        auto* data_bytes = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
        // An empty body may come as a null pointer, which assign must not be given.
        request.body.assign(data_bytes ? data_bytes : "", size);
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&iter, &name, &value)) {
            std::string key(name);
            for (auto& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // A repeated header keeps its last value: "X-A: 1" followed by "x-a: 2" leaves "2"
            // under "x-a".
            request.headers[key] = value;
        }

        // Copied under the lock but called after its release, so a handler may itself call
        // handle() or hits() without deadlock.
        Handler handler;
        {
            std::lock_guard lock(self.mutex);
            // Counted before the lookup, so requests answered with 404 count too, and a handler
            // sees its own request included.
            ++self.hits[request.path];
            if (auto it = self.handlers.find(request.path); it != self.handlers.end())
                handler = it->second;
        }
        Response response;
        if (handler) {
            response = handler(request);
        } else {
            response.status = 404;
            response.content_type = "text/plain";
            response.body = "not found";
        }
        soup_server_message_set_status(message, static_cast<guint>(response.status), nullptr);
        auto* headers = soup_server_message_get_response_headers(message);
        for (const auto& [header, content] : response.headers)
            soup_message_headers_append(headers, header.c_str(), content.c_str());
        // The body is copied because response is destroyed when this function returns.
        soup_server_message_set_response(message, response.content_type.c_str(), SOUP_MEMORY_COPY,
            response.body.data(), response.body.size());
    }
};

HttpFixture::HttpFixture() : impl_(std::make_unique<Impl>())
{
    std::mutex started_mutex;
    std::condition_variable started_cv;
    bool started = false;
    std::string error;
    int port = 0;

    impl_->thread = std::thread([&, impl = impl_.get()] {
        GMainContext* context = g_main_context_new();
        // Must come before the server listens, so that its sources attach to this context and not
        // to the GUI's main loop.
        g_main_context_push_thread_default(context);
        auto* loop = g_main_loop_new(context, FALSE);
        auto server = GRef<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
        soup_server_add_handler(server.get(), nullptr, &Impl::serve, impl, nullptr);
        auto address = GRef<GInetAddress>::adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
        // Port 0 lets the system choose a free port, which is read back from the server's URI
        // below.
        auto socket_address = GRef<GSocketAddress>::adopt(g_inet_socket_address_new(address.get(), 0));
        shell::ErrorOut listen_error;
        bool ok = soup_server_listen(
            server.get(), socket_address.get(), static_cast<SoupServerListenOptions>(0), listen_error.out());
        {
            std::lock_guard lock(started_mutex);
            if (ok) {
                GSList* uris = soup_server_get_uris(server.get());
                if (uris)
                    port = g_uri_get_port(static_cast<GUri*>(uris->data));
                g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
            } else {
                error = listen_error.message();
            }
            impl->context = context;
            impl->loop = loop;
            started = true;
        }
        started_cv.notify_all();
        // After a failed listen the loop is skipped and the thread goes straight to its cleanup.
        if (ok)
            g_main_loop_run(loop);
        soup_server_disconnect(server.get());
        server.reset();
        g_main_loop_unref(loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    });
    std::unique_lock lock(started_mutex);
    started_cv.wait(lock, [&] { return started; });
    if (!error.empty() || port == 0) {
        lock.unlock();
        // A throwing constructor gets no destructor call, and destroying a joinable std::thread
        // would terminate the process.
        impl_->thread.join();
        throw std::runtime_error("loopback HTTP fixture: " + error);
    }
    port_ = port;
}

HttpFixture::~HttpFixture()
{
    // Quit from inside the server's own context, so the loop is surely running when asked.
    g_main_context_invoke(
        impl_->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            // One call is enough, so the source is removed after it.
            return G_SOURCE_REMOVE;
        },
        impl_->loop);
    // The server thread uses Impl until it ends, so it must be gone before impl_ is freed.
    impl_->thread.join();
}

void HttpFixture::handle(std::string path, Handler handler)
{
    // Handlers may be changed while the server runs; a request that has already copied its handler
    // finishes with the old one.
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[std::move(path)] = std::move(handler);
}

void HttpFixture::page(std::string path, std::string html)
{
    handle(std::move(path), [html = std::move(html)](const Request&) {
        Response response;
        response.body = html;
        return response;
    });
}

// The path is appended unchanged and needs its leading slash. It may carry a query: "/a?x=1"
// reaches the handler of "/a" with query "x=1".
std::string HttpFixture::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t HttpFixture::hits(std::string_view path) const
{
    std::lock_guard lock(impl_->mutex);
    // find, unlike operator[], adds no entry for a path that was never requested.
    auto it = impl_->hits.find(path);
    return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace vorblin::test
