/*
 * Shows a tray icon with a menu through AppIndicator, provided the session bus reports a
 * registered StatusNotifier host. Tray::create checks for the host, stores the icon as a file,
 * creates the indicator, attaches the menu and only then makes it active. Menu clicks and
 * connection changes come back as GTK signals that hold a raw pointer to Impl, which therefore
 * keeps its address for the life of the Tray.
 */
#include "platform/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <optional>

#include "util/files.hpp"

namespace kesa::platform {

struct Tray::Impl {
    AppIndicator* indicator = nullptr;
    OnItem on_item;
    // Starts as true and changes only when the indicator signals a change, so by itself it does
    // not prove that an icon is visible.
    bool connected = true;
};

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// The icon as a file in the user's runtime folder, where the tray host can read it.
std::optional<std::filesystem::path> write_icon(std::span<const unsigned char> png) {
    // No data, an unusable folder and a failed write all give nullopt, and create then goes on
    // without an icon.
    if (png.empty())
        return std::nullopt;
    std::filesystem::path dir = std::filesystem::path(g_get_user_runtime_dir()) / "kesa";
    if (!create_dirs(dir, 0700))
        return std::nullopt;
    // The stem must match the icon name "kesa-tray" given to the indicator in create, which finds
    // the file by folder and name.
    std::filesystem::path file = dir / "kesa-tray.png";
    if (!replace_file(file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                      0600))
        return std::nullopt;
    return file;
}

}  // namespace

// Asks over D-Bus and blocks the caller for up to two seconds on the property call. An absent
// watcher and a watcher without a host give the same error text.
std::expected<void, Error> tray_host_available() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::string text = error ? error->message : "no session bus";
        g_clear_error(&error);
        return fail(text);
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return fail("no StatusNotifier host is running");
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    // The type is tested first because g_variant_get_boolean may be used only on a boolean; any
    // other type counts as not registered.
    bool registered =
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    if (!registered)
        return fail("no StatusNotifier host is running");
    return {};
}

std::expected<std::unique_ptr<Tray>, Error> Tray::create(const std::string& id,
                                                         const std::string& tooltip,
                                                         std::span<const unsigned char> icon_png,
                                                         const std::vector<TrayMenuItem>& menu,
                                                         OnItem on_item) {
    TRY_VOID(tray_host_available());
    auto impl = std::make_unique<Impl>();
    impl->on_item = std::move(on_item);
    std::optional<std::filesystem::path> icon = write_icon(icon_png);
    std::string icon_dir = icon ? icon->parent_path().string() : std::string();
    // Without an icon file the name is empty and the folder null, yet the indicator and its menu
    // are still created.
    impl->indicator = app_indicator_new_with_path(id.c_str(), icon ? "kesa-tray" : "",
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  icon ? icon_dir.c_str() : nullptr);
    if (impl->indicator == nullptr)
        return fail("the tray icon could not be created");
    app_indicator_set_title(impl->indicator, tooltip.c_str());
    g_signal_connect(impl->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                         static_cast<Impl*>(data)->connected = connected;
                     }),
                     impl.get());
    std::unique_ptr<Tray> tray(new Tray(std::move(impl)));
    // The menu is attached before the status turns active, because an indicator needs a menu to be
    // shown.
    tray->set_menu(menu);
    app_indicator_set_status(tray->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
    // Disconnects first, since another reference could keep the indicator alive after Impl has
    // been freed.
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    g_object_unref(impl_->indicator);
}

// Builds a new menu each time and hands it to the indicator in place of the previous one, so items
// cannot be changed singly.
void Tray::set_menu(const std::vector<TrayMenuItem>& menu) {
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const TrayMenuItem& item : menu) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        // The entry owns a copy of the id and frees it with itself, so the caller's list need not
        // outlive this call.
        g_object_set_data_full(G_OBJECT(entry), "kesa-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* self, gpointer data) {
                             auto* impl = static_cast<Impl*>(data);
                             const char* id = static_cast<const char*>(
                                 g_object_get_data(G_OBJECT(self), "kesa-id"));
                             if (impl->on_item && id != nullptr)
                                 impl->on_item(id);
                         }),
                         impl_.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), entry);
    }
    gtk_widget_show_all(gtk_menu);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(gtk_menu));
}

bool Tray::shown() const {
    // Asks the bus again on each call, and only while the indicator is connected, so it can block
    // as long as tray_host_available.
    return impl_->connected && tray_host_available().has_value();
}

}  // namespace kesa::platform
