#include "platform/global_shortcut.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <keybinder.h>

namespace kesa::platform {

std::expected<void, Error> register_global_shortcut(const std::string& accelerator,
                                                    std::function<void()> on_pressed) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return fail("global shortcuts need an X11 display");
    static bool initialised = false;
    if (!initialised) {
        keybinder_init();
        initialised = true;
    }
    auto* handler = new std::function<void()>(std::move(on_pressed));
    gboolean bound = keybinder_bind_full(
        accelerator.c_str(),
        [](const char*, void* data) { (*static_cast<std::function<void()>*>(data))(); }, handler,
        [](void* data) { delete static_cast<std::function<void()>*>(data); });
    if (!bound)
        return fail("cannot grab " + accelerator);
    return {};
#else
    (void)accelerator;
    (void)on_pressed;
    return fail("global shortcuts need an X11 display");
#endif
}

}  // namespace kesa::platform
