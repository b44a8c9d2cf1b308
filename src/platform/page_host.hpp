// PageHost: the web view of one window and everything between it and the native side — the
// application's own URI scheme serving the embedded assets with their content types and the
// security policy, the injected bridge object, the script message handler that receives the
// page's commands and shell operations, the navigation policy and the event delivery.
//
// Create, use and destroy it on the GTK main thread; emit() may be called from any thread.
// Commands and operations are accepted only from a page of the application's own origin in
// the top frame that carries this run's token; navigation away from that origin is refused
// (links are handed to the URL opener when its scope allows), so a dropped file never
// replaces the page.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace kesa::platform {

// The answer to one call: compact JSON text of the value, or the failure text.
using CallResult = std::expected<std::string, std::string>;
// Gives the answer; callable once, from any thread.
using CallReply = std::function<void(CallResult)>;

struct PageHostHandlers {
    // A program command. Return false to decline the name (the host answers
    // "Command {name} not found").
    std::function<bool(const std::string& name, Json args, CallReply reply)> on_command;
    // The system's URL opener, after the scope check.
    std::function<std::expected<void, Error>(const std::string& url)> open_url;
};

class PageHost {
  public:
    PageHost(const config::Context& context, const config::WindowConfig& window, GtkWindow* parent,
             PageHostHandlers handlers);
    ~PageHost();
    PageHost(const PageHost&) = delete;
    PageHost& operator=(const PageHost&) = delete;

    GtkWidget* widget() const;
    WebKitWebView* view() const;

    // Loads the window's page from the application's own origin.
    void load_page();
    // Loads a document of the program's own choosing under another base URI. Program loads are
    // not subject to the page's navigation policy (the calls it makes still are).
    void load_html(const std::string& html, const std::string& base_uri);

    // Sends an event to every listener of the page; from any thread.
    void emit(std::string_view event, std::string_view payload_json);

    // Runs `body` in the page as the body of an async function and hands what it returns, once
    // a promise it returns has settled, to `done` as JSON text ("null" for undefined); a thrown
    // error or a page that cannot run it as the failure text. Main thread only; `done` runs
    // there, and not at all when the host is gone first.
    void call_function(const std::string& body, std::function<void(CallResult)> done);

    // Whether a URI belongs to the application's own origin.
    static bool is_app_uri(std::string_view uri);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace kesa::platform
