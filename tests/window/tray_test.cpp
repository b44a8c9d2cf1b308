// The tray of the real kesa binary against a stand-in StatusNotifier host on a private session
// bus: the item registers, its menu carries the interface language's texts, closing the window
// with closeToTray on hides it, "open" brings it back and "quit" ends the program with 0.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>

#include "store/schema.hpp"
#include "store/settings.hpp"
#include "support/temp_dir.hpp"

#include "window/desktop_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kesa::test;

// Iterates the default main context (which serves the stand-in host) while waiting.
bool wait_for(const std::function<bool()>& done) {
    return wait_until(done, std::chrono::seconds(90), [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    });
}

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Host {
    GDBusConnection* bus = nullptr;
    std::string item_sender;
    std::string item_path;
};

void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* host = static_cast<Host*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
        const char* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        host->item_sender = sender;
        host->item_path = service[0] == '/' ? service : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                      GError**, gpointer data) {
    auto* host = static_cast<Host*>(data);
    std::string n = name;
    if (n == "IsStatusNotifierHostRegistered")
        return g_variant_new_boolean(TRUE);
    if (n == "ProtocolVersion")
        return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!host->item_sender.empty())
        g_variant_builder_add(&items, "s", (host->item_sender + host->item_path).c_str());
    return g_variant_builder_end(&items);
}

GVariant* call(GDBusConnection* bus, const std::string& dest, const std::string& path,
               const char* iface, const char* method, GVariant* params) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, params, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error != nullptr) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

// The tray menu as (dbusmenu id, label) pairs.
std::vector<std::pair<int, std::string>> menu_items(GDBusConnection* bus, const Host& host) {
    std::vector<std::pair<int, std::string>> items;
    GVariant* menu_prop =
        call(bus, host.item_sender, host.item_path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (menu_prop == nullptr)
        return items;
    GVariant* boxed = nullptr;
    g_variant_get(menu_prop, "(v)", &boxed);
    std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu_prop);

    const char* props[] = {"label", nullptr};
    GVariant* layout = call(bus, host.item_sender, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, props));
    if (layout == nullptr)
        return items;
    GVariant* root = g_variant_get_child_value(layout, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
        gint32 id = 0;
        GVariant* child_props = nullptr;
        GVariant* grand = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &id, &child_props, &grand);
        const char* label = "";
        g_variant_lookup(child_props, "label", "&s", &label);
        items.emplace_back(id, label);
        g_variant_unref(child_props);
        g_variant_unref(grand);
        g_variant_unref(child);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(layout);
    g_dbus_connection_call_sync(bus, host.item_sender.c_str(), menu_path.c_str(),
                                "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0),
                                nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    return items;
}

void click(GDBusConnection* bus, const Host& host, int id) {
    GVariant* menu_prop =
        call(bus, host.item_sender, host.item_path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    GVariant* boxed = nullptr;
    g_variant_get(menu_prop, "(v)", &boxed);
    std::string menu_path = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(menu_prop);
    GVariant* reply = call(bus, host.item_sender, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply != nullptr)
        g_variant_unref(reply);
}

TEST(Tray, MenuInTheInterfaceLanguageAndCloseToTray) {
    Display* display = open_display();
    if (display == nullptr)
        GTEST_SKIP() << "no display (run inside scripts/session)";
    TempDir tmp;
    SessionBus bus;
    ASSERT_FALSE(bus.address().empty()) << "no dbus-daemon";
    const std::string& address = bus.address();

    fs::path home = tmp.path() / "home";
    fs::path data_dir = home / ".local/share/Kesa/Kesa/data";
    {
        auto db = kesa::store::open_library_database(data_dir);
        ASSERT_TRUE(db.has_value()) << db.error().text;
        kesa::store::LocalSettings settings = kesa::store::default_local_settings();
        settings.ui_language = "en";
        settings.close_to_tray = true;
        ASSERT_TRUE(kesa::store::save_local_settings(**db, settings).has_value());
    }

    Host host;
    GError* error = nullptr;
    host.bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(host.bus, nullptr) << (error ? error->message : "");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
    ASSERT_GT(
        g_dbus_connection_register_object(host.bus, "/StatusNotifierWatcher", node->interfaces[0],
                                          &vtable, &host, nullptr, nullptr),
        0u);
    bool owned = false;
    g_bus_own_name_on_connection(
        host.bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const char*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr,
        &owned, nullptr);
    ASSERT_TRUE(wait_for([&] { return owned; }));

    std::vector<std::string> env = program_env(home, address);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* kesa_argv[] = {KESA_BINARY, nullptr};
    pid_t kesa_pid = -1;
    ASSERT_EQ(posix_spawn(&kesa_pid, KESA_BINARY, nullptr, nullptr, const_cast<char**>(kesa_argv),
                          envp.data()),
              0);
    std::optional<int> status;
    // Whatever happens below, the program does not outlive the test.
    std::shared_ptr<void> reap(nullptr, [&](void*) {
        if (status)
            return;
        ::kill(kesa_pid, SIGKILL);
        int raw;
        ::waitpid(kesa_pid, &raw, 0);
    });
    auto ended = [&] {
        int raw = 0;
        if (!status && ::waitpid(kesa_pid, &raw, WNOHANG) == kesa_pid)
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status.has_value();
    };

    ASSERT_TRUE(wait_for([&] {
        auto w = kesa_windows(display, kesa_pid);
        return ended() || (!host.item_sender.empty() && w.size() == 1 && viewable(display, w[0]));
    }));
    ASSERT_FALSE(ended());
    Window window = kesa_windows(display, kesa_pid).at(0);

    std::vector<std::pair<int, std::string>> items = menu_items(host.bus, host);
    std::vector<std::string> labels;
    for (const auto& [id, label] : items) labels.push_back(label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Open Kesa", "Quick command (Ctrl+Shift+D)",
                                                "Sync now", "Quit"}));
    ASSERT_EQ(items.size(), 4u);

    // closeToTray with a tray shown: closing hides the window, the program keeps running.
    request_close(display, window);
    EXPECT_TRUE(wait_for([&] { return ended() || !viewable(display, window); }));
    EXPECT_FALSE(ended()) << "closing ended the program";

    click(host.bus, host, items[0].first);  // "open"
    EXPECT_TRUE(wait_for([&] { return viewable(display, window); })) << "open did not show it";

    click(host.bus, host, items[3].first);  // "quit"
    ASSERT_TRUE(wait_for(ended)) << "quit did not end it";
    EXPECT_EQ(*status, 0);

    g_object_unref(host.bus);
    g_dbus_node_info_unref(node);
    XCloseDisplay(display);
}

}  // namespace
