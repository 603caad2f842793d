#include "shell/gtk/testing.hpp"

#include "shell/gtk/internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace vorblin::shell::gtk::testing {

namespace {

GtkShell& shell_of(App& app)
{
    return dynamic_cast<GtkShell&>(app);
}

WindowEntry* entry_of(App& app, std::string_view label)
{
    return shell_of(app).find(label);
}

}  // namespace

std::expected<Built, std::string> build(const Config& config, Hooks hooks, Options options)
{
    return build_with(config, std::move(hooks), std::move(options));
}

Counters& counters(App& app)
{
    return shell_of(app).counters();
}

WebKitWebView* web_view(App& app, std::string_view label)
{
    auto* entry = entry_of(app, label);
    return entry ? entry->view : nullptr;
}

GtkWindow* window(App& app, std::string_view label)
{
    auto* entry = entry_of(app, label);
    return entry ? entry->window : nullptr;
}

std::size_t waiting_window_calls(App& app)
{
    return shell_of(app).gate().waiting_calls();
}

void post(std::function<void()> task)
{
    post_to_main_context(std::move(task));
}

bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A periodic wake-up so that a blocking iteration returns to look at the deadline.
    SourceId tick(g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr));
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

std::string uri(App& app, std::string_view label)
{
    auto* view = web_view(app, label);
    const char* current = view ? webkit_web_view_get_uri(view) : nullptr;
    return current ? current : "";
}

bool is_loading(App& app, std::string_view label)
{
    auto* view = web_view(app, label);
    return view && webkit_web_view_is_loading(view);
}

namespace {

// The state of one asynchronous WebKit call that a test waits for on the main context.
// Shared with the callback, which may still arrive after the waiter gave up.
template <class T> struct AsyncResult {
    bool done = false;
    std::optional<T> value;
    std::string error;
};

}  // namespace

JsonResult evaluate(
    App& app, std::string_view label, std::string_view body, std::chrono::milliseconds timeout)
{
    auto* view = web_view(app, label);
    if (!view)
        return std::unexpected("no window " + std::string(label));
    auto result = std::make_shared<AsyncResult<Json>>();
    auto holder = std::make_unique<std::shared_ptr<AsyncResult<Json>>>(result);
    std::string text(body);
    webkit_web_view_call_async_javascript_function(
        view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            std::unique_ptr<std::shared_ptr<AsyncResult<Json>>> holder(
                static_cast<std::shared_ptr<AsyncResult<Json>>*>(data));
            auto& result = **holder;
            ErrorOut error;
            auto value = GRef<JSCValue>::adopt(webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), async, error.out()));
            result.done = true;
            if (!value) {
                result.error = error.message();
                return;
            }
            if (jsc_value_is_undefined(value.get())) {
                result.value = Json(nullptr);
                return;
            }
            GCharPtr json(jsc_value_to_json(value.get(), 0));
            if (!json) {
                result.error = "result is not JSON";
                return;
            }
            auto parsed = Json::parse(json.get(), nullptr, false);
            if (parsed.is_discarded())
                result.error = std::string("result is not JSON: ") + json.get();
            else
                result.value = std::move(parsed);
        },
        holder.release());
    if (!iterate_until([&] { return result->done; }, timeout))
        return std::unexpected(std::string("evaluation timed out"));
    if (!result->value)
        return std::unexpected(result->error);
    return *result->value;
}

std::expected<void, std::string> snapshot(
    App& app, std::string_view label, const std::filesystem::path& file, std::chrono::milliseconds timeout)
{
    auto* view = web_view(app, label);
    if (!view)
        return std::unexpected("no window " + std::string(label));
    auto result = std::make_shared<AsyncResult<GRef<GdkTexture>>>();
    auto holder = std::make_unique<std::shared_ptr<AsyncResult<GRef<GdkTexture>>>>(result);
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            std::unique_ptr<std::shared_ptr<AsyncResult<GRef<GdkTexture>>>> holder(
                static_cast<std::shared_ptr<AsyncResult<GRef<GdkTexture>>>*>(data));
            auto& result = **holder;
            ErrorOut error;
            auto texture = GRef<GdkTexture>::adopt(
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, error.out()));
            result.done = true;
            if (texture)
                result.value = std::move(texture);
            else
                result.error = error.message();
        },
        holder.release());
    if (!iterate_until([&] { return result->done; }, timeout))
        return std::unexpected(std::string("snapshot timed out"));
    if (!result->value)
        return std::unexpected(result->error);
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    if (!gdk_texture_save_to_png(result->value->get(), file.c_str()))
        return std::unexpected("cannot write " + file.string());
    return {};
}

namespace {

WebKitURIResponse* main_response(App& app, std::string_view label)
{
    auto* view = web_view(app, label);
    auto* resource = view ? webkit_web_view_get_main_resource(view) : nullptr;
    return resource ? webkit_web_resource_get_response(resource) : nullptr;
}

}  // namespace

std::optional<int> main_resource_status(App& app, std::string_view label)
{
    auto* response = main_response(app, label);
    if (!response)
        return std::nullopt;
    return static_cast<int>(webkit_uri_response_get_status_code(response));
}

std::expected<Resource, std::string> resource(
    App& app, std::string_view label, std::string_view uri, std::chrono::milliseconds timeout)
{
    auto* entry = entry_of(app, label);
    if (!entry)
        return std::unexpected("no window " + std::string(label));
    auto found = entry->resources.find(uri);
    if (found == entry->resources.end())
        return std::unexpected("not loaded: " + std::string(uri));
    auto web_resource = found->second;
    // The response is there once the resource has finished loading.
    iterate_until([&] { return webkit_web_resource_get_response(web_resource.get()) != nullptr; }, timeout);
    auto result = std::make_shared<AsyncResult<std::string>>();
    auto holder = std::make_unique<std::shared_ptr<AsyncResult<std::string>>>(result);
    webkit_web_resource_get_data(
        web_resource.get(), nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            std::unique_ptr<std::shared_ptr<AsyncResult<std::string>>> holder(
                static_cast<std::shared_ptr<AsyncResult<std::string>>*>(data));
            auto& result = **holder;
            ErrorOut error;
            gsize length = 0;
            GCharPtr bytes(reinterpret_cast<char*>(webkit_web_resource_get_data_finish(
                WEBKIT_WEB_RESOURCE(source), async, &length, error.out())));
            result.done = true;
            if (bytes || !error)
                result.value = std::string(bytes ? bytes.get() : "", length);
            else
                result.error = error.message();
        },
        holder.release());
    if (!iterate_until([&] { return result->done; }, timeout))
        return std::unexpected(std::string("reading the resource timed out"));
    if (!result->value)
        return std::unexpected(result->error);
    Resource out;
    out.data = std::move(*result->value);
    if (auto* response = webkit_web_resource_get_response(web_resource.get())) {
        out.status = static_cast<int>(webkit_uri_response_get_status_code(response));
        const char* mime = webkit_uri_response_get_mime_type(response);
        out.mime_type = mime ? mime : "";
    }
    return out;
}

std::optional<Geometry> geometry(App& app, std::string_view label)
{
    auto* window = testing::window(app, label);
    if (!window)
        return std::nullopt;
    auto* view = testing::web_view(app, label);
    if (!view)
        return std::nullopt;
    Geometry geometry;
    gtk_window_get_default_size(window, &geometry.default_width, &geometry.default_height);
    gtk_widget_get_size_request(GTK_WIDGET(view), &geometry.min_width, &geometry.min_height);
    geometry.width = gtk_widget_get_width(GTK_WIDGET(view));
    geometry.height = gtk_widget_get_height(GTK_WIDGET(view));
    geometry.window_width = gtk_widget_get_width(GTK_WIDGET(window));
    geometry.window_height = gtk_widget_get_height(GTK_WIDGET(window));
    geometry.resizable = gtk_window_get_resizable(window);
    geometry.fullscreen = gtk_window_is_fullscreen(window);
    return geometry;
}

unsigned long x11_window(App& app, std::string_view label)
{
#ifdef GDK_WINDOWING_X11
    auto* window = testing::window(app, label);
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (surface && GDK_IS_X11_SURFACE(surface))
        return gdk_x11_surface_get_xid(surface);
#endif
    (void)app;
    (void)label;
    return 0;
}

std::string focus_widget(App& app, std::string_view label)
{
    auto* entry = entry_of(app, label);
    auto* widget = entry ? gtk_window_get_focus(entry->window) : nullptr;
    return widget ? G_OBJECT_TYPE_NAME(widget) : "";
}

std::size_t drop_targets(App& app, std::string_view label)
{
    auto* view = web_view(app, label);
    if (!view)
        return 0;
    std::size_t count = 0;
    auto controllers = GRef<GListModel>::adopt(gtk_widget_observe_controllers(GTK_WIDGET(view)));
    for (guint i = 0, n = g_list_model_get_n_items(controllers.get()); i < n; ++i) {
        auto controller = GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(controllers.get(), i)));
        if (GTK_IS_DROP_TARGET_ASYNC(controller.get()))
            ++count;
    }
    return count;
}

bool activate_action(App& app, std::string_view action)
{
    auto* application = shell_of(app).application();
    std::string name(action);
    if (!g_action_group_has_action(G_ACTION_GROUP(application), name.c_str()))
        return false;
    g_action_group_activate_action(G_ACTION_GROUP(application), name.c_str(), nullptr);
    return true;
}

}  // namespace vorblin::shell::gtk::testing
