// The GTK main loop's side of the main-thread gate: a task from any thread becomes an idle
// source of the default main context.
#include "shell/gtk/internal.hpp"

namespace vorblin::shell::gtk {

void post_to_main_context(std::function<void()> task)
{
    // The closure travels through the C API as a heap object that GLib destroys.
    auto holder = std::make_unique<std::function<void()>>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        holder.release(),
        [](gpointer data) {
            std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
        });
}

}  // namespace vorblin::shell::gtk
