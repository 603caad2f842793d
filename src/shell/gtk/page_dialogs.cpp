// The JavaScript dialogs as the shell's own windows: modal to the page's window, titled with
// the origin that asks, answered from the keyboard (Return, Escape, typing into a prompt). The
// engine's own dialogs are drawn inside the view and named after the main frame's address,
// which in the launcher window is the launcher page and not the server that asks.
#include <functional>
#include <memory>

#include "shell/gtk/internal.hpp"
#include "shell/gtk/pages.hpp"

namespace vorblin::shell::gtk {

namespace {

// One dialog on screen, answered exactly once: by a button, Escape, its close button, or as
// cancelled when it goes unanswered (destroyed with the page's window).
struct OpenDialog {
    // The accepting or cancelling answer, with the entry's text for a prompt.
    std::function<void(bool accept, const char* text)> answer;
    GtkEntry* entry = nullptr;
    bool answered = false;

    ~OpenDialog() { finish(false); }

    void finish(bool accept)
    {
        if (answered)
            return;
        answered = true;
        answer(accept, entry ? gtk_editable_get_text(GTK_EDITABLE(entry)) : nullptr);
    }
};

OpenDialog* open_dialog_of(GtkWidget* widget)
{
    auto* window = GTK_WIDGET(gtk_widget_get_root(widget));
    return static_cast<OpenDialog*>(g_object_get_data(G_OBJECT(window), page_dialog_key));
}

void answer(GtkWidget* widget, bool accept)
{
    auto* window = GTK_WINDOW(gtk_widget_get_root(widget));
    if (auto* open = open_dialog_of(widget))
        open->finish(accept);
    gtk_window_destroy(window);
}

void accept_clicked_cb(GtkButton* button, gpointer)
{
    answer(GTK_WIDGET(button), true);
}

void cancel_clicked_cb(GtkButton* button, gpointer)
{
    answer(GTK_WIDGET(button), false);
}

gboolean close_request_cb(GtkWindow* window, gpointer)
{
    answer(GTK_WIDGET(window), false);
    return TRUE;
}

gboolean escape_cb(GtkWidget* window, GVariant*, gpointer)
{
    answer(window, false);
    return TRUE;
}

PageDialogKind kind_of(WebKitScriptDialogType type)
{
    switch (type) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
        return PageDialogKind::Alert;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        return PageDialogKind::Confirm;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
        return PageDialogKind::Prompt;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        break;
    }
    return PageDialogKind::BeforeUnload;
}

GtkWidget* button(const std::string& label, bool suggested, GCallback clicked)
{
    auto* widget = gtk_button_new_with_label(label.c_str());
    if (suggested)
        gtk_widget_add_css_class(widget, "suggested-action");
    g_signal_connect(widget, "clicked", clicked, nullptr);
    return widget;
}

// Shows `text` in a modal window over `parent`; `answer` is called once.
void show_dialog(GtkWindow* parent, const PageDialogText& text, const char* prompt_default,
    std::function<void(bool, const char*)> answer)
{
    auto* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_title(window, text.title.c_str());
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_default_size(window, 420, -1);

    auto* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(box, 18);
    gtk_widget_set_margin_bottom(box, 18);
    gtk_widget_set_margin_start(box, 18);
    gtk_widget_set_margin_end(box, 18);
    auto* message = gtk_label_new(text.message.c_str());
    gtk_label_set_wrap(GTK_LABEL(message), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(message), 60);
    gtk_label_set_xalign(GTK_LABEL(message), 0);
    gtk_box_append(GTK_BOX(box), message);

    auto open = std::make_unique<OpenDialog>();
    open->answer = std::move(answer);
    if (prompt_default) {
        auto* field = gtk_entry_new();
        gtk_editable_set_text(GTK_EDITABLE(field), prompt_default);
        gtk_entry_set_activates_default(GTK_ENTRY(field), TRUE);
        gtk_accessible_update_relation(
            GTK_ACCESSIBLE(field), GTK_ACCESSIBLE_RELATION_LABELLED_BY, message, nullptr, -1);
        gtk_box_append(GTK_BOX(box), field);
        open->entry = GTK_ENTRY(field);
    }

    auto* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(buttons, GTK_ALIGN_END);
    GtkWidget* cancel = nullptr;
    if (!text.cancel.empty()) {
        cancel = button(text.cancel, !text.return_accepts, G_CALLBACK(cancel_clicked_cb));
        gtk_box_append(GTK_BOX(buttons), cancel);
    }
    auto* accept = button(text.accept, text.return_accepts, G_CALLBACK(accept_clicked_cb));
    gtk_box_append(GTK_BOX(buttons), accept);
    gtk_box_append(GTK_BOX(box), buttons);
    gtk_window_set_child(window, box);

    GtkWidget* return_button = text.return_accepts || !cancel ? accept : cancel;
    gtk_window_set_default_widget(window, return_button);
    // The entry takes the typing; elsewhere the button that Return presses has the focus.
    gtk_window_set_focus(window, open->entry ? GTK_WIDGET(open->entry) : return_button);

    auto* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, static_cast<GdkModifierType>(0)),
            gtk_callback_action_new(escape_cb, nullptr, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
    g_signal_connect(window, "close-request", G_CALLBACK(close_request_cb), nullptr);

    g_object_set_data_full(G_OBJECT(window), page_dialog_key, open.release(),
        [](gpointer data) { std::unique_ptr<OpenDialog>(static_cast<OpenDialog*>(data)); });
    gtk_window_present(window);
}

// The engine's dialog, with its reference for as long as it waits for the answer.
using ScriptDialogPtr = std::unique_ptr<WebKitScriptDialog, FreeWith<webkit_script_dialog_unref>>;

gboolean script_dialog_cb(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data)
{
    auto& shell = *static_cast<GtkShell*>(data);
    auto* entry = shell.find_by_view(view);
    if (!entry || !entry->window || !gtk_widget_get_visible(GTK_WIDGET(entry->window))) {
        // No window to ask in: the page gets the answer of a closed dialog.
        webkit_script_dialog_close(dialog);
        return TRUE;
    }
    const auto type = webkit_script_dialog_get_dialog_type(dialog);
    const char* message = webkit_script_dialog_get_message(dialog);
    const PageDialogText text
        = page_dialog_text(kind_of(type), dialog_origin_url(shell, view), message ? message : "");
    const char* initial = webkit_script_dialog_prompt_get_default_text(dialog);
    const char* prompt_default = type == WEBKIT_SCRIPT_DIALOG_PROMPT ? (initial ? initial : "") : nullptr;

    auto held = std::make_shared<ScriptDialogPtr>(webkit_script_dialog_ref(dialog));
    auto page = GRef<WebKitWebView>::retain(view);
    show_dialog(
        entry->window, text, prompt_default, [&shell, held, page, type](bool accept, const char* typed) {
            WebKitScriptDialog* answered = held->get();
            if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && accept && typed)
                webkit_script_dialog_prompt_set_text(answered, typed);
            else if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM
                || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                webkit_script_dialog_confirm_set_confirmed(answered, accept);
            // Without an answer set, a prompt returns null.
            webkit_script_dialog_close(answered);
            if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                leave_question_answered(shell, page.get(), accept);
        });
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        leave_question_shown(shell, view);
    return TRUE;
}

}  // namespace

void ask_leave(GtkShell& shell, WebKitWebView* view)
{
    auto* entry = shell.find_by_view(view);
    if (!entry || !entry->window) {
        leave_question_answered(shell, view, true);
        return;
    }
    auto page = GRef<WebKitWebView>::retain(view);
    show_dialog(entry->window,
        page_dialog_text(PageDialogKind::BeforeUnload, dialog_origin_url(shell, view), ""), nullptr,
        [&shell, page](bool leave, const char*) { leave_question_answered(shell, page.get(), leave); });
    leave_question_shown(shell, view);
}

void render_page_dialogs(GtkShell& shell, WebKitWebView* view)
{
    g_signal_connect(view, "script-dialog", G_CALLBACK(script_dialog_cb), &shell);
}

}  // namespace vorblin::shell::gtk
