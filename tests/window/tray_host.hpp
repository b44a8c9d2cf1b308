// A stand-in StatusNotifier host on the test's session bus: it owns the watcher's name, takes
// the item's registration, and reads and clicks the item's menu as a panel would. Served by the
// default main context, which the test iterates while it waits (`wait_for`).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "window/desktop_session.hpp"

namespace kesa::test {

// Iterates the default main context (which serves the stand-in host) while waiting.
inline bool wait_for(const std::function<bool()>& done) {
    // A false argument keeps each iteration from blocking, so the inner loop handles whatever is
    // ready and then returns, letting the condition be checked again. The limit for one wait is 90
    // seconds.
    return wait_until(done, std::chrono::seconds(90), [] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    });
}

// Bus callbacks change this object's state only while the default main context runs, so callers go
// through wait_for: first until ready(), then until has_item(), before reading or clicking the
// menu. Callbacks and tests share one thread, so the fields need no lock.
class TrayHost {
  public:
    // Connects to the bus at `address` and owns the watcher's name; ready() once it does.
    explicit TrayHost(const std::string& address) {
        GError* error = nullptr;
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // Returning here leaves owner_ at 0 and node_ null, which the destructor checks for;
        // ready() then stays false.
        if (bus_ == nullptr) {
            ADD_FAILURE() << "no bus connection: " << (error ? error->message : "");
            g_clear_error(&error);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // The setter slot is null because the properties in kWatcherXml are all read-only.
        static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
        // The object goes up before the name is requested, so a program that sees the name appear
        // already finds the object behind it. A returned id of 0 means failure.
        if (g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0],
                                              &vtable, this, nullptr, nullptr) == 0)
            ADD_FAILURE() << "the watcher object was not registered";
        // Ownership arrives asynchronously: the callback sets owned_ from the main context, so
        // ready() is still false when the constructor returns.
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const char*, gpointer d) {
                static_cast<TrayHost*>(d)->owned_ = true;
            },
            nullptr, this, nullptr);
    }
    ~TrayHost() {
        if (owner_ != 0)
            g_bus_unown_name(owner_);
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
        if (node_ != nullptr)
            g_dbus_node_info_unref(node_);
    }
    // The bus callbacks hold the address of this object, so it must not be copied.
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    bool ready() const { return owned_; }
    // An item has registered.
    bool has_item() const { return !item_sender_.empty(); }

    // The tray menu as (dbusmenu id, label) pairs.
    std::vector<std::pair<int, std::string>> menu_items() {
        std::vector<std::pair<int, std::string>> items;
        std::string menu_path = menu();
        if (menu_path.empty())
            return items;
        const char* props[] = {"label", nullptr};
        // Asks for the tree below the root (id 0), at unlimited depth (-1), with only the label
        // property of each entry.
        GVariant* layout = call(menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, props));
        if (layout == nullptr)
            return items;
        // The reply is (revision, root), and a node is (id, properties, children): hence index 1
        // here and index 2 below.
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* child = g_variant_get_variant(g_variant_get_child_value(children, i));
            gint32 id = 0;
            GVariant* child_props = nullptr;
            GVariant* grand = nullptr;
            // The @ formats hand out new references, released at the end of the loop body. Only
            // the first level is listed; the children in grand are not followed.
            g_variant_get(child, "(i@a{sv}@av)", &id, &child_props, &grand);
            // An entry without a label, such as a separator, keeps this empty text and still
            // appears in the result.
            const char* label = "";
            g_variant_lookup(child_props, "label", "&s", &label);
            // The label points into child_props, so it is copied before that is released.
            items.emplace_back(id, label);
            g_variant_unref(child_props);
            g_variant_unref(grand);
            g_variant_unref(child);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        // Errors are not collected here, so unlike with call() a failure does not fail the test.
        g_dbus_connection_call_sync(
            bus_, item_sender_.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "AboutToShow",
            g_variant_new("(i)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        return items;
    }

    // Returns once the item has answered the event, which need not mean that its effect is
    // visible; callers wait for that separately.
    void click(int id) {
        std::string menu_path = menu();
        if (menu_path.empty())
            return;
        GVariant* reply = call(menu_path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply != nullptr)
            g_variant_unref(reply);
    }

    // Clicks the item labelled `label`; false when the menu has none.
    bool click(const std::string& label) {
        // With duplicate labels the first one is clicked.
        for (const auto& [id, text] : menu_items())
            if (text == label) {
                click(id);
                return true;
            }
        return false;
    }

  private:
    static constexpr const char* kWatcherXml = R"(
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

    static void on_call(GDBusConnection*, const char* sender, const char*, const char*,
                        const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* host = static_cast<TrayHost*>(data);
        // A host registration changes nothing and just gets the empty reply below.
        if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            host->item_sender_ = sender;
            // The argument may be an object path or a bus name: "/a/b" is kept as the path, while
            // ":1.7" selects the default path. A later registration replaces the earlier one.
            host->item_path_ = service[0] == '/' ? service : "/StatusNotifierItem";
        }
        // A null value sends an empty reply, without which the caller would keep waiting.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, const char*, const char*, const char*,
                                 const char* name, GError**, gpointer data) {
        auto* host = static_cast<TrayHost*>(data);
        std::string n = name;
        if (n == "IsStatusNotifierHostRegistered")
            return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion")
            return g_variant_new_int32(0);
        // The remaining property is the item list: empty before registration, then one entry such
        // as ":1.7/StatusNotifierItem".
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        if (!host->item_sender_.empty())
            g_variant_builder_add(&items, "s", (host->item_sender_ + host->item_path_).c_str());
        return g_variant_builder_end(&items);
    }

    // Blocks for up to 10 seconds without running the default main context. The caller owns the
    // reply; on an error the test is marked failed and null is returned.
    GVariant* call(const std::string& path, const char* iface, const char* method,
                   GVariant* params) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, item_sender_.c_str(), path.c_str(), iface, method, params, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    // The object path of the item's menu; empty when it cannot be read.
    std::string menu() {
        GVariant* menu_prop = call(item_path_, "org.freedesktop.DBus.Properties", "Get",
                                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        if (menu_prop == nullptr)
            return {};
        GVariant* boxed = nullptr;
        // Get wraps the value in a variant, so it is unboxed before the path is copied out.
        g_variant_get(menu_prop, "(v)", &boxed);
        std::string path = g_variant_get_string(boxed, nullptr);
        g_variant_unref(boxed);
        g_variant_unref(menu_prop);
        return path;
    }

    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint owner_ = 0;
    bool owned_ = false;
    // The registering connection's bus name, to which calls are addressed; empty until an item
    // registers.
    std::string item_sender_;
    std::string item_path_;
};

}  // namespace kesa::test
