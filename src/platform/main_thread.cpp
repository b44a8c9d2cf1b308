/*
 * Moves the function to the heap and hands it to a one-shot GLib source, whose destroy notifier
 * deletes it after the run.
 */
#include "platform/main_thread.hpp"

#include <glib.h>

namespace kesa::platform {

void post_to_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // Default priority ranks above GLib's idle priority, so the work does not wait behind redraws.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace kesa::platform
