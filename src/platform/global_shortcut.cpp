/*
 * Registers a key combination with the X server and runs a handler when it is pressed.
 * Registration turns the accelerator text into a keycode and modifier bits, grabs the key on the
 * root window once for each state of the lock keys, and then installs on_root_event as a GDK
 * filter there. The filter compares key presses with the Grab it was given, which is the only
 * state and is not changed after registration.
 */
#include "platform/global_shortcut.hpp"

#include <array>
#include <memory>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#endif

namespace kesa::platform {

#ifdef GDK_WINDOWING_X11
namespace {

// What on_root_event needs to recognise one combination; modifiers holds the exact set required,
// without the lock bits.
struct Grab {
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
    unsigned int ignored = 0;  // lock modifiers that may be set when the key is pressed
    std::function<void()> on_pressed;
};

// The modifier bit Num Lock sits on (usually Mod2); 0 when the keyboard has none.
unsigned int num_lock_mask(Display* display) {
    KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    // Unused slots of the map hold 0, so looking for keycode 0 would match an empty slot.
    if (map != nullptr && num_lock != 0) {
        for (int mod = 0; mod < 8 && mask == 0; ++mod) {
            for (int k = 0; k < map->max_keypermod; ++k) {
                // The map is eight rows of max_keypermod keycodes. With two per row, a match at
                // index 9 is in row 4, which gives 1 << 4, the bit of Mod2.
                if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
                    mask = 1u << mod;
                    break;
                }
            }
        }
    }
    if (map != nullptr)
        XFreeModifiermap(map);
    return mask;
}

// X matches a grab's modifiers exactly, so each lock state needs its own grab. Without a Num Lock
// bit the last two repeat the first two.
std::array<unsigned int, 4> lock_variants(unsigned int num_lock) {
    return {0u, static_cast<unsigned int>(LockMask), num_lock,
            static_cast<unsigned int>(LockMask) | num_lock};
}

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<XEvent*>(native);
    const auto* grab = static_cast<Grab*>(data);
    if (event->type != KeyPress || event->xkey.keycode != grab->keycode)
        return GDK_FILTER_CONTINUE;
    // Control+Shift is 0x05; with Caps Lock (0x02) and Num Lock on 0x10 the state is 0x17, and
    // clearing the ignored 0x12 leaves 0x05, a match. Alt held as well would leave 0x0d, no match.
    // 0xff drops the mouse button and keyboard group bits above the eight modifiers.
    if ((event->xkey.state & ~grab->ignored & 0xff) != grab->modifiers)
        return GDK_FILTER_CONTINUE;
    grab->on_pressed();
    return GDK_FILTER_REMOVE;
}

}  // namespace
#endif

std::expected<void, Error> register_global_shortcut(const std::string& accelerator,
                                                    std::function<void()> on_pressed) {
#ifdef GDK_WINDOWING_X11
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display))
        return fail("global shortcuts need an X11 display");
    guint keyval = 0;
    GdkModifierType gdk_modifiers{};
    gtk_accelerator_parse(accelerator.c_str(), &keyval, &gdk_modifiers);
    // gtk_accelerator_parse reports text it cannot read by setting the key to 0.
    if (keyval == 0)
        return fail("cannot read the shortcut " + accelerator);
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    // Each failing return below frees this; on success it is released to the event filter, which
    // keeps a raw pointer to it.
    auto grab = std::make_unique<Grab>();
    grab->keycode = XKeysymToKeycode(display, keyval);
    // Must not reach XGrabKey: keycode 0 is AnyKey there and would ask for the whole keyboard.
    if (grab->keycode == 0)
        return fail("no key on this keyboard for " + accelerator);
    // GDK's modifier bits for Shift, Control and Alt (Mod1) are X11's own.
    grab->modifiers = static_cast<unsigned int>(gdk_modifiers) &
                      (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    const unsigned int num_lock = num_lock_mask(display);
    grab->ignored = static_cast<unsigned int>(LockMask) | num_lock;
    grab->on_pressed = std::move(on_pressed);

    Window root = DefaultRootWindow(display);
    // A refused grab comes back as an X error and not as a return value, and outside a trap GDK's
    // error handler ends the program.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned int extra : lock_variants(num_lock))
        XGrabKey(display, grab->keycode, grab->modifiers | extra, root, False, GrabModeAsync,
                 GrabModeAsync);
    // The grabs are only queued until now; this waits for the server to handle them, so that the
    // pop sees a refusal of any of the four.
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0) {
        // Another program holds the combination: leave nothing of ours grabbed.
        gdk_x11_display_error_trap_push(gdk_display);
        // Some of the variants may have been granted before another was refused, so all are
        // released.
        for (unsigned int extra : lock_variants(num_lock))
            XUngrabKey(display, grab->keycode, grab->modifiers | extra, root);
        XSync(display, False);
        gdk_x11_display_error_trap_pop_ignored(gdk_display);
        return fail("cannot grab " + accelerator);
    }
    // The grab stays until the process ends, and so does its handler.
    gdk_window_add_filter(gdk_get_default_root_window(), on_root_event, grab.release());
    return {};
#else
    (void)accelerator;
    (void)on_pressed;
    return fail("global shortcuts need an X11 display");
#endif
}

}  // namespace kesa::platform
