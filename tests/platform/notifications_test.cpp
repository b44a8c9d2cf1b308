// show_notification against a stand-in notification server on a bus of the test's own: the
// server keeps each notification it receives and reads its body as such a server shows it,
// as markup when it offers "body-markup" and as plain text otherwise.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libnotify/notify.h>
#include <pango/pango.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/notifications.hpp"

namespace kesa::platform {
namespace {

// GDBus checks incoming calls against this description before it hands them on, so on_call can
// read a Notify argument by position without testing its type: counting from 0, the summary is
// argument 3 and the body is argument 4.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

struct Shown {
    std::string summary;
    std::string body;  // as received
    std::string text;  // as the server shows it
};

// The loop runs on thread_, while the test calls the public methods from its own thread. markup_
// and shown_ are the fields that change while both run, so both sides take mutex_ for them.
// failure_ is written only before the thread starts and needs no lock.
class NotificationServer {
  public:
    // Starts a bus of its own and makes it this process's session bus; libnotify connects to
    // the session bus once, so one server serves the whole test program.
    NotificationServer() {
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // A context of its own lets thread_ answer calls while the test thread is inside
        // show_notification; on the default context nothing would run them.
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        // A private connection, apart from the session connection libnotify uses. The first flag
        // makes this end the client in the handshake; the second makes GDBus say Hello to the bus,
        // without which the bus would refuse the RequestName call below.
        connection_ = g_dbus_connection_new_for_address_sync(
            g_test_dbus_get_bus_address(bus_),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        // A constructor cannot hold ASSERT_ checks, so an error is kept as text for the test to
        // compare with "". Returning here leaves thread_ unstarted and object_ at 0, which the
        // destructor allows for.
        if (connection_ == nullptr) {
            failure_ = error->message;
            g_clear_error(&error);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable = {
            &NotificationServer::on_call, nullptr, nullptr, {}};
        // Calls are dispatched in the context that is the thread's default at registration.
        g_main_context_push_thread_default(context_);
        object_ =
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr, &error);
        g_main_context_pop_thread_default(context_);
        // The registration keeps its own reference to the interface description, so the parsed
        // node can be released whether or not registering worked.
        g_dbus_node_info_unref(node);
        if (object_ == 0) {
            failure_ = error->message;
            g_clear_error(&error);
            return;
        }
        // The name is asked for after the object is registered, so a client that finds the name
        // also finds the object. Calls that arrive before the thread starts wait in context_.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
        if (reply == nullptr) {
            failure_ = error->message;
            g_clear_error(&error);
            return;
        }
        guint32 owned = 0;
        g_variant_get(reply, "(u)", &owned);
        g_variant_unref(reply);
        // This case does not return early: the thread still starts, and the test learns of the
        // refusal through failure().
        if (owned != 1)  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
            failure_ = "the notification server's name is taken";
        // Started last, so that on_call finds the other members already set.
        thread_ = std::thread([this] { g_main_loop_run(loop_); });
    }

    ~NotificationServer() {
        // The thread is joined before the object and the connection go, so no on_call can still be
        // using them. It is not joinable when the constructor returned early.
        if (thread_.joinable()) {
            g_main_loop_quit(loop_);
            thread_.join();
        }
        if (object_ != 0)
            g_dbus_connection_unregister_object(connection_, object_);
        if (connection_ != nullptr) {
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        // libnotify holds the session bus connection until it is uninitialised; the bus waits
        // for that connection to go before it ends.
        notify_uninit();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    const std::string& failure() const { return failure_; }

    // One flag decides both the capabilities offered and how a body is read, so the two agree for
    // calls that arrive after this returns.
    void read_markup(bool markup) {
        std::lock_guard lock(mutex_);
        markup_ = markup;
    }

    std::vector<Shown> take() {
        std::lock_guard lock(mutex_);
        // Leaves shown_ empty, so that the next case counts only its own notification.
        return std::exchange(shown_, {});
    }

  private:
    // Runs on thread_ and holds the lock for the whole call. GDBus expects one answer per
    // invocation and the answer uses the invocation up, so a new branch must also return exactly
    // one value.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* args, GDBusMethodInvocation* call,
                        gpointer self_ptr) {
        auto* self = static_cast<NotificationServer*>(self_ptr);
        std::lock_guard lock(self->mutex_);
        const std::string name = method;
        if (name == "GetCapabilities") {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "body");
            if (self->markup_)
                g_variant_builder_add(&caps, "s", "body-markup");
            // Building the "(as)" value ends the builder and takes its contents, so there is
            // nothing to clear afterwards.
            g_dbus_method_invocation_return_value(call, g_variant_new("(as)", &caps));
        } else if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            // "&s" borrows the string from args instead of copying it, so it is not freed here;
            // Shown makes the copies that outlive the call.
            g_variant_get_child(args, 3, "&s", &summary);
            g_variant_get_child(args, 4, "&s", &body);
            Shown shown{summary, body, body};
            if (self->markup_) {
                char* text = nullptr;
                GError* error = nullptr;
                // Undoes the escaping as a markup server would: "Tom &amp; Jerry &lt;3" is shown
                // as "Tom & Jerry <3". Sent unescaped, the same text would not parse, and
                // "<b>Plan</b>" would lose its tags; either way the comparison in the test fails.
                if (pango_parse_markup(body, -1, 0, nullptr, &text, nullptr, &error)) {
                    shown.text = text;
                    g_free(text);
                } else {
                    // The parse error becomes the shown text, so the failed expectation prints why
                    // the body could not be read.
                    shown.text = std::string("(markup not read: ") + error->message + ")";
                    g_clear_error(&error);
                }
            }
            self->shown_.push_back(std::move(shown));
            // The id is the count after the push, so it is at least 1; it starts again from 1
            // after take().
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(u)", static_cast<guint32>(self->shown_.size())));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                call, g_variant_new("(ssss)", "stand-in", "kesa tests", "1", "1.2"));
        } else {
            // CloseNotification ends up here; a null value sends the empty reply that its
            // description declares.
            g_dbus_method_invocation_return_value(call, nullptr);
        }
    }

    GTestDBus* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint object_ = 0;
    std::thread thread_;
    std::string failure_;
    std::mutex mutex_;
    bool markup_ = true;
    std::vector<Shown> shown_;
};

// Reminder texts reach the server so that it shows them as typed, whether it reads markup or not.
TEST(Notifications, TheBodyShowsAsTyped) {
    // Must exist before the first show_notification, since libnotify keeps the session bus it
    // first connects to.
    NotificationServer server;
    ASSERT_EQ(server.failure(), "");
    struct Case {
        std::string body;
        std::string shown;
    };
    // Text that already looks escaped must survive too: for a markup server "&amp;" has to travel
    // as "&amp;amp;" to be shown as "&amp;". In the last case C3 is followed by a space instead of
    // a continuation byte and FF is never valid, so each gives one U+FFFD.
    const std::vector<Case> cases = {
        {"09:45 · Dentist", "09:45 · Dentist"},
        {"Tom & Jerry <3", "Tom & Jerry <3"},
        {"a<b", "a<b"},
        {"10:00 · <b>Plan</b> & \"Q3\" 'draft'", "10:00 · <b>Plan</b> & \"Q3\" 'draft'"},
        {"Ёлка &amp; <i>подарки</i> > 5", "Ёлка &amp; <i>подарки</i> > 5"},
        {"", ""},
        // D-Bus carries valid UTF-8 only: a stored title that is not shows with U+FFFD.
        {"caf\xC3 \xFF!", "caf\xEF\xBF\xBD \xEF\xBF\xBD!"},
    };
    for (bool markup : {true, false}) {
        server.read_markup(markup);
        for (const auto& c : cases) {
            auto result = show_notification("Kesa", "Kesa", c.body);
            ASSERT_TRUE(result) << result.error().text;
            auto shown = server.take();
            ASSERT_EQ(shown.size(), 1u) << c.body;
            EXPECT_EQ(shown[0].summary, "Kesa");
            // Compares the shown text and not the received body, because the body rightly differs
            // between the two modes.
            EXPECT_EQ(shown[0].text, c.shown) << (markup ? "markup" : "plain") << ": " << c.body
                                              << " arrived as " << shown[0].body;
        }
    }
}

}  // namespace
}  // namespace kesa::platform
