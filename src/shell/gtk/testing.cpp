/*
 * Gives tests a way into a running shell: they build one with an observer attached, look windows
 * up by label, drive the main loop, and read or answer what a user would see. The observer counts
 * notices, adds user scripts to new views and keeps a map of loaded resources on each view, which
 * resource() reads back later. Asynchronous WebKit calls are turned into blocking ones: the caller
 * starts the call, runs the default main context in iterate_until(), and reads a shared result
 * that the callback filled. Dialogs are found afresh among GTK's toplevels for each question, so
 * no dialog state is kept here. Everything that touches GTK or WebKit belongs on the main thread.
 */
#include "shell/gtk/testing.hpp"

#include "shell/gtk/internal.hpp"
#include "shell/gtk/pages.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

namespace vorblin::shell::gtk::testing {

namespace {

// The cast is to a reference, so an App that is not a GtkShell throws std::bad_cast here instead
// of giving a null to check.
GtkShell& shell_of(App& app)
{
    return dynamic_cast<GtkShell&>(app);
}

using Resources = std::map<std::string, GRef<WebKitWebResource>, std::less<>>;
// Both the recording in view_created() and the lookup in resource() go through this key; GObject
// data is untyped, so whatever is stored under it must be a Resources map.
constexpr const char* resources_key = "vorblin-test-resources";

// What the tests look at: counts of what was turned away, scripts for every view, and what each
// view loaded. The resources live on their view, so that a replaced view takes its own along.
class TestObserver final : public Observer {
public:
    explicit TestObserver(Options options) : options_(std::move(options)) { }

    void view_created(WebKitWebView* view) override
    {
        // Scripts belong to the content manager and apply to documents that start after they are
        // added, so a page already loaded in the view would not get them.
        auto* content = webkit_web_view_get_user_content_manager(view);
        for (const auto& source : options_.user_scripts) {
            // The two null lists at the end put no limit on the page addresses, and all frames are
            // included, so embedded frames run the script as well. The content manager holds its
            // own reference, which lets this one go at the end of each round.
            UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
            webkit_user_content_manager_add_script(content, script.get());
        }
        // Without recording, no map is attached to the view, and resource() then answers "not
        // loaded" for every address.
        if (!options_.record_resources)
            return;
        auto resources = std::make_unique<Resources>();
        // The view takes ownership of the map. The destroy callback wraps the pointer in a
        // unique_ptr again, which deletes the map when the view is finalized or the key is
        // overwritten.
        g_object_set_data_full(G_OBJECT(view), resources_key, resources.release(),
            [](gpointer data) { std::unique_ptr<Resources>(static_cast<Resources*>(data)); });
        // The handler gets no user data and finds the map through the view it is called with, so
        // it holds no pointer to this observer that could outlive it.
        g_signal_connect(view, "resource-load-started",
            G_CALLBACK(+[](WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                            gpointer) {
                auto* recorded = static_cast<Resources*>(g_object_get_data(G_OBJECT(view), resources_key));
                const char* uri = webkit_uri_request_get_uri(request);
                // The key is the address at the start of the load. Loading the same address twice
                // in one view keeps the later resource, so resource() reads the newest one.
                // Holding a reference keeps the data readable after the page is done with it.
                if (recorded && uri)
                    recorded->insert_or_assign(uri, GRef<WebKitWebResource>::retain(resource));
            }),
            nullptr);
    }

    void noticed(Notice notice) override
    {
        // There is no default branch: a Notice without a case here is passed over uncounted, so a
        // new one needs both a case and a counter.
        switch (notice) {
        case Notice::RefusedCall:
            ++counters.refused_calls;
            return;
        case Notice::IgnoredNavigation:
            ++counters.ignored_navigations;
            return;
        case Notice::ErrorPageRefused:
            ++counters.error_pages_refused;
            return;
        case Notice::LauncherReload:
            ++counters.launcher_reloads;
            return;
        case Notice::RefusedDownload:
            ++counters.refused_downloads;
            return;
        case Notice::ErrorPageShown:
            ++counters.error_pages_shown;
            return;
        case Notice::RefusedPrint:
            ++counters.refused_prints;
            return;
        case Notice::StoppedFramePost:
            ++counters.stopped_frame_posts;
            return;
        }
    }

    // Public because counters() hands out a reference to it; a test sees the counts change as the
    // shell runs and can also reset them through that reference.
    Counters counters;

private:
    Options options_;
};

// Null when the shell has no observer or has one of another type; counters() relies on this to
// tell the two kinds of shell apart.
TestObserver* observer_of(App& app)
{
    return dynamic_cast<TestObserver*>(shell_of(app).options().observer.get());
}

WindowEntry* entry_of(App& app, std::string_view label)
{
    return shell_of(app).find(label);
}

}  // namespace

std::expected<Built, std::string> build(const Config& config, Hooks hooks, Options options)
{
    // The paths must be taken out before the next statement, which moves the whole of options into
    // the observer and leaves these members unspecified.
    BuildOptions build { options.executable_path, options.instance_dir, options.web_data_dir,
        options.download_dir, nullptr };
    build.observer = std::make_shared<TestObserver>(std::move(options));
    return build_with(config, std::move(hooks), std::move(build));
}

Counters& counters(App& app)
{
    if (auto* observer = observer_of(app))
        return observer->counters;
    // Built without the test access: nothing is counted.
    static Counters none;
    return none;
}

// The pointer is borrowed from the window entry and null for an unknown label. A window's view can
// be replaced, so fetch it again after running the main loop rather than keeping it.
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

// Runs the default main context until done() holds, and returns whether it did. done() is tested
// before the clock, so a condition that already holds succeeds even with a timeout of zero.
// Handlers run inside this call, so windows, views and dialogs may come and go before it returns.
bool iterate_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A periodic wake-up so that a blocking iteration returns to look at the deadline.
    SourceId tick(g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr));
    while (!done()) {
        // done() is asked once more at the deadline, so a condition met at the last moment still
        // counts as success. With a timeout of 50 ms and wake-ups every 20 ms, an idle loop
        // notices the deadline at about 60 ms; a slow handler can delay it further.
        if (std::chrono::steady_clock::now() >= deadline)
            return done();
        // TRUE makes this sleep until some source is ready, which avoids a busy loop; the timer
        // above bounds the sleep.
        g_main_context_iteration(nullptr, TRUE);
    }
    return true;
}

// An empty string stands both for an unknown label and for a view that has no address yet.
std::string uri(App& app, std::string_view label)
{
    auto* view = web_view(app, label);
    const char* current = view ? webkit_web_view_get_uri(view) : nullptr;
    return current ? current : "";
}

// False also for an unknown label, so waiting for loading to end returns at once if the window
// does not exist.
bool is_loading(App& app, std::string_view label)
{
    auto* view = web_view(app, label);
    return view && webkit_web_view_is_loading(view);
}

namespace {

// The state of one asynchronous WebKit call that a test waits for on the main context.
// Shared with the callback, which may still arrive after the waiter gave up.
template <class T> struct AsyncResult {
    // The callback sets this on failure as well as on success, or the waiter would sit out its
    // full timeout. No lock is needed, as the callback runs in the same main context that the
    // waiter is iterating.
    bool done = false;
    // Still empty once done is set means that the call failed, and error then says why.
    std::optional<T> value;
    std::string error;
};

}  // namespace

// Runs body as the body of an async JavaScript function in the page and returns its result as
// JSON. The body needs its own return statement: "return 1 + 1" gives 2, while "1 + 1" gives null.
// A returned promise is awaited, within the same timeout.
JsonResult evaluate(
    App& app, std::string_view label, std::string_view body, std::chrono::milliseconds timeout)
{
    auto* view = web_view(app, label);
    if (!view)
        return std::unexpected("no window " + std::string(label));
    auto result = std::make_shared<AsyncResult<Json>>();
    // The callback gets a heap-allocated shared_ptr of its own, since a C callback carries just
    // one raw pointer. If the wait times out, this function drops its share and a late callback
    // still writes into live memory, then frees it.
    auto holder = std::make_unique<std::shared_ptr<AsyncResult<Json>>>(result);
    std::string text(body);
    webkit_web_view_call_async_javascript_function(
        view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            // Taking the holder back first frees it on each of the early returns below.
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
            // Undefined has no JSON form, so a script that returns nothing is mapped to null here
            // instead of ending up as the error below.
            if (jsc_value_is_undefined(value.get())) {
                result.value = Json(nullptr);
                return;
            }
            GCharPtr json(jsc_value_to_json(value.get(), 0));
            if (!json) {
                result.error = "result is not JSON";
                return;
            }
            // The false turns exceptions off: bad text gives a discarded value, which matters
            // because an exception must not travel through the C frames that called this callback.
            auto parsed = Json::parse(json.get(), nullptr, false);
            if (parsed.is_discarded())
                result.error = std::string("result is not JSON: ") + json.get();
            else
                result.value = std::move(parsed);
        },
        holder.release());
    // A timeout ends the wait but does not cancel the call, so the script may go on running in the
    // page.
    if (!iterate_until([&] { return result->done; }, timeout))
        return std::unexpected(std::string("evaluation timed out"));
    if (!result->value)
        return std::unexpected(result->error);
    return *result->value;
}

// Writes the visible part of the page to file as a PNG. The timeout covers the capture alone;
// saving happens afterwards, on this thread.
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
    // A failure to create the folder is not reported by itself, as it shows up when the write
    // below fails. This also lets a bare file name through, whose parent path is empty.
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

// Empty when the window is unknown, when its view has no main resource, or when no response has
// arrived yet, so a test may have to wait before asking.
std::optional<int> main_resource_status(App& app, std::string_view label)
{
    auto* response = main_response(app, label);
    if (!response)
        return std::nullopt;
    return static_cast<int>(webkit_uri_response_get_status_code(response));
}

// Returns the data, status and MIME type of something the view has loaded, looked up by its exact
// address. The timeout applies to each of the two waits in turn, so with 1000 ms the call can take
// about two seconds.
std::expected<Resource, std::string> resource(
    App& app, std::string_view label, std::string_view uri, std::chrono::milliseconds timeout)
{
    auto* view = web_view(app, label);
    if (!view)
        return std::unexpected("no window " + std::string(label));
    auto* recorded = static_cast<Resources*>(g_object_get_data(G_OBJECT(view), resources_key));
    // The empty iterator is a mere placeholder for a view without a map; the test below checks
    // recorded first and so does not compare it.
    auto found = recorded ? recorded->find(uri) : Resources::iterator();
    if (!recorded || found == recorded->end())
        return std::unexpected("not loaded: " + std::string(uri));
    // A reference of its own, as the waits below run the main loop, where a new load of the same
    // address can replace the map entry or the view can go away with its map.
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
            // Null bytes without an error mean an empty resource, which is a success with an empty
            // string; length stays 0 in that case.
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
    // The first wait may have run out without a response. The data is then still returned, with
    // status and mime_type left at their defaults.
    if (auto* response = webkit_web_resource_get_response(web_resource.get())) {
        out.status = static_cast<int>(webkit_uri_response_get_status_code(response));
        const char* mime = webkit_uri_response_get_mime_type(response);
        out.mime_type = mime ? mime : "";
    }
    return out;
}

std::optional<Geometry> geometry(App& app, std::string_view label)
{
    // The qualified name is needed: within its own initializer, window already means the local
    // variable, which hides the function.
    auto* window = testing::window(app, label);
    if (!window)
        return std::nullopt;
    auto* view = testing::web_view(app, label);
    if (!view)
        return std::nullopt;
    Geometry geometry;
    gtk_window_get_default_size(window, &geometry.default_width, &geometry.default_height);
    // The minimum is the size request of the view, not of the window; GTK gives -1 for a side on
    // which none is set.
    gtk_widget_get_size_request(GTK_WIDGET(view), &geometry.min_width, &geometry.min_height);
    // The view's size as laid out, apart from the window's below, which also covers anything
    // placed around the view. Both are 0 until GTK has allocated them.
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
    // A window has no surface until it is realized, so 0 can mean too early as well as an unknown
    // label or a display that is not X11.
    GdkSurface* surface = window ? gtk_native_get_surface(GTK_NATIVE(window)) : nullptr;
    if (surface && GDK_IS_X11_SURFACE(surface))
        return gdk_x11_surface_get_xid(surface);
#endif
    (void)app;
    (void)label;
    return 0;
}

// Gives the GTK type name of the focused widget, such as "GtkButton", or an empty string if the
// window is unknown or nothing in it has the focus.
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
    // Both the list and each item fetched from it come with a reference that the caller owns,
    // hence adopt and not retain.
    auto controllers = GRef<GListModel>::adopt(gtk_widget_observe_controllers(GTK_WIDGET(view)));
    for (guint i = 0, n = g_list_model_get_n_items(controllers.get()); i < n; ++i) {
        auto controller = GRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(controllers.get(), i)));
        if (GTK_IS_DROP_TARGET_ASYNC(controller.get()))
            ++count;
    }
    return count;
}

// The name comes without the "app." prefix that menu_label() adds. True means that the action
// exists and was asked to run; a disabled action does nothing and still gives true.
bool activate_action(App& app, std::string_view action)
{
    auto* application = shell_of(app).application();
    std::string name(action);
    if (!g_action_group_has_action(G_ACTION_GROUP(application), name.c_str()))
        return false;
    g_action_group_activate_action(G_ACTION_GROUP(application), name.c_str(), nullptr);
    return true;
}

namespace {

// Searches the menu depth first and returns the label of the first item with this action. For each
// item the submenu and section are searched before the item itself, so the skip below for items
// without an action loses nothing nested. A null model gives an empty string.
std::string label_in(GMenuModel* model, const std::string& action)
{
    for (int i = 0; model && i < g_menu_model_get_n_items(model); ++i) {
        for (const char* link : { G_MENU_LINK_SUBMENU, G_MENU_LINK_SECTION }) {
            GMenuModel* inner = g_menu_model_get_item_link(model, i, link);
            std::string found = inner ? label_in(inner, action) : std::string();
            if (inner)
                g_object_unref(inner);
            if (!found.empty())
                return found;
        }
        char* name = nullptr;
        char* label = nullptr;
        if (!g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &name))
            continue;
        GCharPtr owned_name(name);
        // An item with the right action but no label does not end the search, as a later item may
        // carry one.
        GCharPtr owned_label(
            g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label) ? label : nullptr);
        if (action == name && owned_label)
            return owned_label.get();
    }
    return {};
}

}  // namespace

std::string menu_label(App& app, std::string_view action)
{
    // The label comes back as the menu stores it, so an underscore that marks a mnemonic is still
    // in it.
    return label_in(shell_of(app).menubar(), "app." + std::string(action));
}

}  // namespace vorblin::shell::gtk::testing

// The save dialog of a download (page_guard.cpp), as a user meets it.
namespace vorblin::shell::gtk::testing {

namespace {

// The first visible toplevel that `matches`, or null.
GtkWindow* find_toplevel(bool (*matches)(GtkWindow*))
{
    // GTK owns this list and its windows. The pointer returned from the loop is borrowed and holds
    // until that window is destroyed, so callers use it at once and look again after running the
    // main loop.
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i) {
        auto window = GRef<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        if (gtk_widget_get_visible(GTK_WIDGET(window.get())) && matches(window.get()))
            return window.get();
    }
    return nullptr;
}

GtkWindow* open_save_dialog()
{
    // The type alone would match any file chooser; the data under download_key ties it to a
    // download.
    return find_toplevel([](GtkWindow* window) {
        return GTK_IS_FILE_CHOOSER_DIALOG(window)
            && g_object_get_data(G_OBJECT(window), download_key) != nullptr;
    });
}

GtkWindow* open_print_dialog()
{
    return find_toplevel(
        [](GtkWindow* window) { return g_object_get_data(G_OBJECT(window), print_key) != nullptr; });
}

// The label of the window that `dialog` belongs to, "" for none.
std::string label_of_parent(App& app, GtkWindow* dialog)
{
    // A null dialog passes straight through to an empty label, so callers can hand over the result
    // of a search unchecked.
    GtkWindow* parent = dialog ? gtk_window_get_transient_for(dialog) : nullptr;
    auto* entry = parent ? shell_of(app).find_by_window(parent) : nullptr;
    return entry ? entry->blueprint.label : std::string();
}

GtkWindow* open_replace_question()
{
    // The question is known by its shape, not by a key: a message dialog whose transient parent is
    // a file chooser.
    return find_toplevel([](GtkWindow* window) {
        GtkWindow* parent = gtk_window_get_transient_for(window);
        return GTK_IS_MESSAGE_DIALOG(window) && parent && GTK_IS_FILE_CHOOSER_DIALOG(parent);
    });
}

}  // namespace

bool load_alternate_html(App& app, std::string_view label, const std::string& html, const std::string& uri)
{
    auto* view = web_view(app, label);
    if (!view)
        return false;
    // This starts a load and returns at once; true does not mean that the page is there yet. The
    // html is shown under the given address.
    webkit_web_view_load_alternate_html(view, html.c_str(), uri.c_str(), nullptr);
    return true;
}

namespace {

// The first widget under `widget`, in order, for which `match` holds.
template <class Match> GtkWidget* find_widget(GtkWidget* widget, Match match)
{
    if (match(widget))
        return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child))
        if (auto* found = find_widget(child, match))
            return found;
    return nullptr;
}

}  // namespace

// Reads the dialog through its widgets, so a test sees what is on the screen. The first label in
// tree order is taken as the message, and the first entry as the input field; a dialog without an
// entry leaves that member at its default.
std::optional<PageDialog> page_dialog()
{
    auto* window = find_toplevel(
        [](GtkWindow* window) { return g_object_get_data(G_OBJECT(window), page_dialog_key) != nullptr; });
    if (!window)
        return std::nullopt;
    PageDialog seen;
    seen.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
    if (auto* label = find_widget(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_LABEL(w); }))
        seen.message = gtk_label_get_text(GTK_LABEL(label));
    if (auto* entry = find_widget(GTK_WIDGET(window), [](GtkWidget* w) { return GTK_IS_ENTRY(w); }))
        seen.entry = gtk_editable_get_text(GTK_EDITABLE(entry));
    if (auto* focus = gtk_window_get_focus(window)) {
        // The focus can sit on a widget inside a button, in which case the enclosing button is the
        // one to name.
        auto* button = GTK_IS_BUTTON(focus) ? focus : gtk_widget_get_ancestor(focus, GTK_TYPE_BUTTON);
        if (button && gtk_button_get_label(GTK_BUTTON(button)))
            seen.focused_button = gtk_button_get_label(GTK_BUTTON(button));
    }
#ifdef GDK_WINDOWING_X11
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (surface && GDK_IS_X11_SURFACE(surface))
        seen.x11_window = gdk_x11_surface_get_xid(surface);
#endif
    return seen;
}

std::optional<SaveDialog> save_dialog()
{
    auto* dialog = open_save_dialog();
    if (!dialog)
        return std::nullopt;
    SaveDialog seen;
    auto folder = GRef<GFile>::adopt(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
    // Empty if no folder is set, and also for a folder without a local path.
    GCharPtr path(folder ? g_file_get_path(folder.get()) : nullptr);
    seen.folder = path ? path.get() : "";
    GCharPtr name(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog)));
    seen.name = name ? name.get() : "";
    return seen;
}

// No name means Cancel, and a name means Save under it. True tells that a dialog was there to
// answer, not that a file was written: if the name is taken, answer_replace_question() has to
// follow.
bool answer_save_dialog(const std::optional<std::string>& name)
{
    auto* dialog = open_save_dialog();
    if (!dialog)
        return false;
    if (!name) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        return true;
    }
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name->c_str());
    // As the Save button does: the dialog checks the name, and asks before replacing a file.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return true;
}

std::optional<std::string> replace_question()
{
    auto* question = open_replace_question();
    if (!question)
        return std::nullopt;
    GCharPtr text;
    char* raw = nullptr;
    // Reading a string property gives a newly allocated copy, which goes straight into text to be
    // freed.
    g_object_get(question, "text", &raw, nullptr);
    text.reset(raw);
    return std::string(text ? text.get() : "");
}

bool answer_replace_question(bool replace)
{
    auto* question = open_replace_question();
    if (!question)
        return false;
    gtk_dialog_response(GTK_DIALOG(question), replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    return true;
}

// Tells what a bare Enter would do to an existing file. With the focus on Cancel the answer is
// false, even if Replace is the default widget; without an open question it is empty.
std::optional<bool> replace_question_defaults_to_replace()
{
    auto* question = open_replace_question();
    if (!question)
        return std::nullopt;
    auto* replace = gtk_dialog_get_widget_for_response(GTK_DIALOG(question), GTK_RESPONSE_ACCEPT);
    GtkWidget* focus = gtk_window_get_focus(question);
    GtkWidget* fallback = gtk_window_get_default_widget(question);
    // Enter presses the focused button, or the default one where the focus is on none.
    GtkWidget* pressed = focus && GTK_IS_BUTTON(focus) ? focus : fallback;
    return pressed == replace;
}

// Counts every visible window marked as a download dialog, where open_save_dialog() stops at the
// first, so a test can tell one dialog from several.
std::size_t save_dialogs()
{
    std::size_t count = 0;
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i) {
        auto window = GRef<GObject>::adopt(static_cast<GObject*>(g_list_model_get_item(toplevels, i)));
        if (g_object_get_data(window.get(), download_key) && gtk_widget_get_visible(GTK_WIDGET(window.get())))
            ++count;
    }
    return count;
}

std::string save_dialog_window(App& app)
{
    return label_of_parent(app, open_save_dialog());
}

std::string print_dialog_window(App& app)
{
    return label_of_parent(app, open_print_dialog());
}

// True if a visible, modal save or print dialog shares the window group of the named window.
// Windows without a group of their own share GTK's default group and so count as one group. An
// unknown label gives false.
bool dialog_blocks(App& app, std::string_view other)
{
    // A modal window takes the input of every window in its group.
    auto* target = window(app, other);
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0, n = g_list_model_get_n_items(toplevels); target && i < n; ++i) {
        auto dialog = GRef<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        const bool ours = g_object_get_data(G_OBJECT(dialog.get()), download_key)
            || g_object_get_data(G_OBJECT(dialog.get()), print_key);
        if (ours && gtk_widget_get_visible(GTK_WIDGET(dialog.get())) && gtk_window_get_modal(dialog.get())
            && gtk_window_get_group(dialog.get()) == gtk_window_get_group(target))
            return true;
    }
    return false;
}

bool cancel_print_dialog()
{
    auto* dialog = open_print_dialog();
    if (!dialog)
        return false;
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return true;
}

// True means that there was a dialog to present. Whether it becomes active is up to the window
// system and takes turns of the main loop, so wait on active_dialog() for that.
bool present_save_dialog()
{
    auto* dialog = open_save_dialog();
    if (dialog)
        gtk_window_present(dialog);
    return dialog != nullptr;
}

// Names the kind of dialog that is active now, or gives an empty string. Of each kind just the
// first visible one is looked at.
std::string active_dialog()
{
    auto active = [](GtkWindow* dialog) { return dialog && gtk_window_is_active(dialog); };
    if (active(open_replace_question()))
        return "replace";
    if (active(open_save_dialog()))
        return "save";
    if (active(open_print_dialog()))
        return "print";
    return {};
}

bool is_active(App& app, std::string_view label)
{
    auto* target = window(app, label);
    return target && gtk_window_is_active(target);
}

// An unknown label gives false without reaching print_view().
bool print_by_user(App& app, std::string_view label)
{
    auto* view = web_view(app, label);
    return view && print_view(shell_of(app), view, true);
}

std::string notice(App& app, std::string_view label)
{
    return window_notice(window(app, label));
}

}  // namespace vorblin::shell::gtk::testing
