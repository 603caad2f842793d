// Closing a window or quitting after each page has had its say: WebKit runs the page's
// beforeunload on webkit_web_view_try_close() and answers with the view's close signal or with
// the question of page_dialogs.cpp. One round at a time, one page at a time; every wait is
// bounded by page_answer_limit until the question is on screen, where the user decides.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "shell/gtk/internal.hpp"
#include "shell/gtk/pages.hpp"
#include "shell/links.hpp"

namespace vorblin::shell::gtk {

namespace {

constexpr const char* closing_key = "vorblin-closing";

class Closing {
public:
    explicit Closing(GtkShell& shell) : shell_(shell) { }
    ~Closing() { end(); }
    Closing(const Closing&) = delete;
    Closing& operator=(const Closing&) = delete;

    bool open() const { return active_; }

    void start(CloseRequest request, std::vector<std::string> labels)
    {
        active_ = true;
        request_ = request;
        labels_ = std::move(labels);
        close_window_ = request == CloseRequest::Window ? labels_.front() : std::string();
        next();
    }

    void page_agreed(WebKitWebView* view)
    {
        if (view != asking_.get())
            return;
        stop_asking();
        next();
    }

    void question_shown(WebKitWebView* view)
    {
        if (view != asking_.get())
            return;
        question_on_screen_ = true;
        stop_timer();
    }

    void question_answered(WebKitWebView* view, bool leave)
    {
        if (view != asking_.get())
            return;
        question_on_screen_ = false;
        if (leave && asking_frames_) {
            asking_frames_ = false;
            start_timer();
            webkit_web_view_try_close(asking_.get());
            return;
        }
        if (leave) {
            // The close signal follows; a web process that dies on the way does not hold us.
            start_timer();
            return;
        }
        // "Bleiben": everything stays open and running.
        end();
    }

private:
    static void close_cb(WebKitWebView* view, gpointer self)
    {
        static_cast<Closing*>(self)->page_agreed(view);
    }

    static void frames_answered_cb(GObject* view, GAsyncResult* result, gpointer self)
    {
        GError* error = nullptr;
        auto value = GRef<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
        if (error) {
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_error_free(error);
            // Cancelled: the round has ended, and `self` may be gone with it.
            if (cancelled)
                return;
        }
        static_cast<Closing*>(self)->frames_answered(WEBKIT_WEB_VIEW(view),
            value && jsc_value_is_boolean(value.get()) && jsc_value_to_boolean(value.get()));
    }

    void frames_answered(WebKitWebView* view, bool ask)
    {
        if (view != asking_.get() || !asking_frames_)
            return;
        cancellable_.reset();
        if (ask) {
            ask_leave(shell_, view);
            return;
        }
        asking_frames_ = false;
        webkit_web_view_try_close(view);
    }

    static gboolean timeout_cb(gpointer self)
    {
        auto* closing = static_cast<Closing*>(self);
        closing->timer_ = 0;
        // A page that neither agreed nor asked in time is not waited for. Its web process is
        // ended with it: a process stuck in a script would otherwise hold the end of the view.
        if (!closing->question_on_screen_ && closing->asking_) {
            webkit_web_view_terminate_web_process(closing->asking_.get());
            closing->page_agreed(closing->asking_.get());
        }
        return G_SOURCE_REMOVE;
    }

    static bool can_answer(WebKitWebView* view)
    {
        return webkit_web_view_get_uri(view) != nullptr
            && webkit_web_view_get_is_web_process_responsive(view);
    }

    void next()
    {
        while (!labels_.empty()) {
            const std::string label = labels_.front();
            labels_.erase(labels_.begin());
            auto* entry = shell_.find(label);
            if (!entry || !entry->view)
                continue;
            if (close_step(request_, can_answer(entry->view), false) != CloseStep::AskPage)
                continue;
            asking_ = GRef<WebKitWebView>::retain(entry->view);
            close_handler_ = g_signal_connect(entry->view, "close", G_CALLBACK(close_cb), this);
            start_timer();
            if (role_of(entry) == ViewRole::Launcher) {
                // The engine lets the launcher page's frames (another origin) ask nothing
                // themselves: the shell asks them, and closes the page once they agreed.
                asking_frames_ = true;
                cancellable_ = GRef<GCancellable>::adopt(g_cancellable_new());
                const std::string body(frames_leave_question());
                webkit_web_view_call_async_javascript_function(entry->view, body.c_str(),
                    static_cast<gssize>(body.size()), nullptr, std::string(frame_link_world).c_str(), nullptr,
                    cancellable_.get(), frames_answered_cb, this);
            } else {
                webkit_web_view_try_close(entry->view);
            }
            return;
        }
        finish();
    }

    void finish()
    {
        const CloseRequest request = request_;
        const std::string window = close_window_;
        end();
        if (request == CloseRequest::Quit) {
            shell_.request_exit();
        } else if (auto* entry = shell_.find(window)) {
            gtk_window_destroy(entry->window);
        }
    }

    void start_timer()
    {
        stop_timer();
        timer_ = g_timeout_add(static_cast<guint>(page_answer_limit.count()), timeout_cb, this);
    }

    void stop_timer()
    {
        if (timer_ != 0)
            g_source_remove(std::exchange(timer_, 0));
    }

    void stop_asking()
    {
        stop_timer();
        if (asking_ && close_handler_ != 0)
            g_signal_handler_disconnect(asking_.get(), close_handler_);
        close_handler_ = 0;
        if (cancellable_)
            g_cancellable_cancel(cancellable_.get());
        cancellable_.reset();
        asking_.reset();
        question_on_screen_ = false;
        asking_frames_ = false;
    }

    void end()
    {
        stop_asking();
        labels_.clear();
        active_ = false;
    }

    GtkShell& shell_;
    bool active_ = false;
    CloseRequest request_ = CloseRequest::Window;
    std::vector<std::string> labels_;
    std::string close_window_;
    GRef<WebKitWebView> asking_;
    gulong close_handler_ = 0;
    guint timer_ = 0;
    bool question_on_screen_ = false;
    // The launcher page's frames are being asked, before the page itself.
    bool asking_frames_ = false;
    GRef<GCancellable> cancellable_;
};

Closing& closing_of(GtkShell& shell)
{
    auto* object = G_OBJECT(shell.application());
    auto* closing = static_cast<Closing*>(g_object_get_data(object, closing_key));
    if (!closing) {
        closing = std::make_unique<Closing>(shell).release();
        g_object_set_data_full(object, closing_key, closing,
            [](gpointer data) { std::unique_ptr<Closing>(static_cast<Closing*>(data)); });
    }
    return *closing;
}

gboolean close_request_cb(GtkWindow* window, gpointer data)
{
    close_window_asking(*static_cast<GtkShell*>(data), window, CloseRequest::Window);
    return TRUE;
}

}  // namespace

void close_window_asking(GtkShell& shell, GtkWindow* window, CloseRequest request)
{
    auto* entry = shell.find_by_window(window);
    if (!entry) {
        gtk_window_destroy(window);
        return;
    }
    auto& closing = closing_of(shell);
    switch (close_step(request, true, closing.open())) {
    case CloseStep::Ignore:
        return;
    case CloseStep::CloseNow:
        gtk_window_destroy(window);
        return;
    case CloseStep::AskPage:
        closing.start(request, { entry->blueprint.label });
        return;
    }
}

void quit_asking(GtkShell& shell)
{
    auto& closing = closing_of(shell);
    if (close_step(CloseRequest::Quit, true, closing.open()) == CloseStep::Ignore)
        return;
    // Every window of the shell, the one the user is in first (GTK's order).
    std::vector<std::string> labels;
    for (GList* item = gtk_application_get_windows(shell.application()); item; item = item->next)
        if (auto* entry = shell.find_by_window(GTK_WINDOW(item->data)))
            labels.push_back(entry->blueprint.label);
    closing.start(CloseRequest::Quit, std::move(labels));
}

void ask_before_closing(GtkShell& shell, GtkWindow* window)
{
    g_signal_connect(window, "close-request", G_CALLBACK(close_request_cb), &shell);
}

void leave_question_shown(GtkShell& shell, WebKitWebView* view)
{
    closing_of(shell).question_shown(view);
}

void leave_question_answered(GtkShell& shell, WebKitWebView* view, bool leave)
{
    closing_of(shell).question_answered(view, leave);
}

}  // namespace vorblin::shell::gtk
