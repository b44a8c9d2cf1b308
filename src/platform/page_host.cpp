/*
 * Builds a WebKit view around one shared State and connects it to the native side through
 * callbacks. Bridge messages reach on_script_message, which checks them and passes them to the
 * command handler, run_operation or serve_piece; apart from pieces, answers return through
 * MessageReply. An answer of 4 MiB or more is parked in State and fetched by the page in numbered
 * pieces, until the last one is served or a new load starts. Assets take a separate path through
 * serve_scheme_request, and on_decide_policy rules on navigation. Signal handlers that use State
 * are disconnected by the destructor before the view is released.
 */
#include "platform/page_host.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <random>
#include <unordered_map>
#include <vector>

#include "config/asset_response.hpp"
#include "platform/dialogs.hpp"
#include "platform/main_thread.hpp"
#include "platform/page_bridge_script.hpp"
#include "util/allocator.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace kesa::platform {

// Lives on the heap behind a shared_ptr, so its address holds for the callbacks given a raw
// pointer, while replies and queued events keep weak pointers and can tell that the host is gone.
struct PageHost::State {
    // Kept by reference, so the context has to outlive the host; the window configuration is a
    // copy.
    const config::Context& context;
    config::WindowConfig window;
    GtkWindow* parent = nullptr;
    PageHostHandlers handlers;
    std::string token;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitWebView* view = nullptr;
    std::optional<std::string> program_load;  // the URI of a load the program asked for
    // Large answers the page is taking piece by piece, by their one-time name; main thread only.
    struct LargeAnswer {
        // Must stay unchanged once cut, because the pieces are offsets into it. Offsets, unlike
        // views, also remain right when the struct is moved into the map.
        std::string text;
        // Where each piece begins and ends; a list's pieces are whole items, each sent as an
        // array of its own, any other answer's are pieces of its text.
        std::vector<std::pair<size_t, size_t>> pieces;
        bool items = false;
    };
    std::unordered_map<std::string, LargeAnswer> large_answers;

    State(const config::Context& c, config::WindowConfig w) : context(c), window(std::move(w)) {}
};

namespace {

// Draws 32 hex digits of four bits each, 128 bits in all. It makes both the run's bridge token and
// the one-time name of each large answer.
std::string random_token() {
    std::random_device rd;
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) token += hex[rd() % 16];
    return token;
}

// The closing slash matters to prefix tests: without it, a longer host name that merely begins
// like the application's own would match.
std::string app_prefix() {
    return config::app_origin() + "/";
}

// From this size on an answer goes to the page in pieces that the bridge asks for one after
// another. As one reply, its text became a script string of two bytes a character of which the
// web view kept a copy for seconds after the reply had gone; pieces are freed as they go.
// A list goes in pieces of whole items that the page reads as they come, so each piece's text
// is garbage while the next ones are still arriving and is collected then. Read from its joined
// text, a list left both texts behind in the web process beside the list itself: the page's
// engine collects only as the page allocates, and a settled page allocates nothing.
constexpr size_t kLargeAnswerBytes = 4 << 20;
// 2 << 20 is 2,097,152 bytes, half the threshold above, so a plain text just over the threshold
// makes about three pieces.
constexpr size_t kPieceBytes = 2 << 20;

// Takes over the text and records only where its pieces lie, so cutting makes no second copy of a
// large answer. An answer that json_array_cuts does not split as a list is cut as plain text.
PageHost::State::LargeAnswer cut_large_answer(std::string text) {
    PageHost::State::LargeAnswer large{std::move(text), {}, false};
    if (auto cuts = json_array_cuts(large.text, kPieceBytes)) {
        large.items = true;
        // Starts after the opening bracket, skips the character at each cut and stops before the
        // closing bracket. For "[1,2,3]" with one cut at 4, the pieces are (1,4), which is "1,2",
        // and (5,6), which is "3".
        size_t begin = 1;
        for (size_t cut : *cuts) {
            large.pieces.emplace_back(begin, cut);
            begin = cut + 1;
        }
        large.pieces.emplace_back(begin, large.text.size() - 1);
        return large;
    }
    // The pieces are views into large.text, so the distance from its start gives each offset. This
    // only works because the text was moved into large before it was split.
    for (std::string_view piece : unicode::split_into_pieces(large.text, kPieceBytes)) {
        size_t begin = static_cast<size_t>(piece.data() - large.text.data());
        large.pieces.emplace_back(begin, begin + piece.size());
    }
    return large;
}

// Answers one script message exactly once, on the main thread. The message's reply and script
// context are WebKit's and are let go on the main thread too: the last copy of a reply is often
// dropped by the task thread that answered, after the main thread has sent the answer.
class MessageReply {
  public:
    // Takes references of its own, since the answer may come long after the signal handler that
    // received the message has returned.
    MessageReply(WebKitScriptMessageReply* reply, JSCContext* js,
                 std::weak_ptr<PageHost::State> state)
        : reply_(webkit_script_message_reply_ref(reply)),
          js_(JSC_CONTEXT(g_object_ref(js))),
          state_(std::move(state)) {}
    // A null reply_ means answer() has already released both references. Otherwise nothing was
    // answered here, and the references are dropped on the main thread without sending anything.
    ~MessageReply() {
        if (reply_ == nullptr)
            return;
        post_to_main([reply = reply_, js = js_] { release(reply, js); });
    }
    void answer(CallResult result) {
        // The exchange lets the first call through and turns later ones into no-ops, so a handler
        // that replies twice cannot use the released references.
        if (answered_.exchange(true))
            return;
        send(std::move(result));
        release(reply_, js_);
        reply_ = nullptr;
        js_ = nullptr;
    }

  private:
    static void release(WebKitScriptMessageReply* reply, JSCContext* js) {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }

    // Wraps the result in the JSON envelope the bridge expects. A large answer is stored and only
    // its name, piece count and kind are sent; other answers and failures go out whole.
    void send(CallResult result) {
        std::string envelope;
        std::shared_ptr<PageHost::State> state;
        // The size is tested first, so small answers never lock the state. If the host is already
        // gone there is nowhere to park the text, and it falls to the next branch and is sent
        // whole.
        if (result && result->size() >= kLargeAnswerBytes && (state = state_.lock())) {
            auto large = cut_large_answer(std::move(*result));
            std::string name = random_token();
            envelope = "{\"ok\":true,\"parts\":\"" + name +
                       "\",\"count\":" + std::to_string(large.pieces.size()) +
                       ",\"items\":" + (large.items ? "true" : "false") + "}";
            // The name is copied into the envelope before it is moved here, and the entry exists
            // before the reply goes out, so the page's first request for a piece can find it.
            state->large_answers.emplace(std::move(name), std::move(large));
        } else if (result) {
            // The envelope is put around the answer in place rather than copied.
            envelope = std::move(*result);
            // The answer is already JSON text and is inserted unquoted: 42 becomes
            // {"ok":true,"value":42}. A handler that returns a bare string must therefore encode
            // it first, as json_string does.
            envelope.insert(0, "{\"ok\":true,\"value\":");
            envelope += '}';
        } else {
            // Unlike a value, the error is plain text, so it is encoded as a JSON string to keep
            // quotes and line breaks from spoiling the envelope.
            envelope = "{\"ok\":false,\"error\":" + to_json_text(Json(result.error())) + "}";
        }
        JSCValue* value = jsc_value_new_string(js_, envelope.c_str());
        webkit_script_message_reply_return_value(reply_, value);
        g_object_unref(value);
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* js_;
    std::weak_ptr<PageHost::State> state_;
    std::atomic<bool> answered_{false};
};

// Must run while the signal's reply is valid, as MessageReply takes its references here. The
// returned function can be copied freely: the copies share one holder, so they also share its
// single answer.
CallReply make_reply(WebKitScriptMessageReply* reply, JSCContext* js,
                     std::weak_ptr<PageHost::State> state) {
    auto holder = std::make_shared<MessageReply>(reply, js, std::move(state));
    return [holder](CallResult result) {
        // The task holds the holder too, which keeps the reply alive until it is sent even if the
        // caller drops its last copy at once.
        post_to_main([holder, result = std::move(result)]() mutable {
            holder->answer(std::move(result));
        });
    };
}

// One piece of a large answer, as a plain string; the answer is forgotten with its last piece.
void serve_piece(PageHost::State& state, const std::string& name, const Json& args,
                 WebKitScriptMessageReply* reply, JSCContext* js) {
    auto it = state.large_answers.find(name);
    // A missing, negative or non-integer index becomes nullopt and is refused below, so only a
    // real position is ever compared with the piece count.
    auto index = args.is_object() && args.contains("index") && args["index"].is_number_unsigned()
                     ? std::optional<size_t>(args["index"].get<size_t>())
                     : std::nullopt;
    // Covers an unknown name, a bad index, and an answer already finished or cleared by a new
    // load. The error goes directly to the page's promise, without the JSON envelope.
    if (it == state.large_answers.end() || !index || *index >= it->second.pieces.size()) {
        webkit_script_message_reply_return_error_message(reply, "the answer is no longer there");
        return;
    }
    const auto& large = it->second;
    auto [begin, end] = large.pieces[*index];
    std::string_view piece = std::string_view(large.text).substr(begin, end - begin);
    std::string array;
    // The stored piece has lost its brackets, so "1,2" is sent as "[1,2]" and parses by itself.
    // The view is then pointed at array, which has to stay in scope until the bytes are released.
    if (large.items) {
        array.reserve(piece.size() + 2);
        array.append(1, '[').append(piece).append(1, ']');
        piece = array;
    }
    // Pieces die young, so the page context's collector frees them while the next ones come.
    // (A script context of their own, made and dropped for each, broke the web view's
    // allocator now and then.)
    GBytes* bytes = g_bytes_new_static(piece.data(), piece.size());
    JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_bytes_unref(bytes);
    // The highest index ends the answer, whichever pieces were taken before. With three pieces,
    // asking for index 2 erases it, so the page has to ask in ascending order.
    if (*index + 1 == large.pieces.size()) {
        state.large_answers.erase(it);
        // The answer's memory was freed into the allocator's pools; give it back.
        release_free_memory();
    }
}

std::string json_string(const std::string& text) {
    return to_json_text(Json(text));
}

// Answers a request for the application's scheme from the embedded assets. Each path finishes the
// request exactly once, with a response or with an error.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* state = static_cast<PageHost::State*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string prefix = config::app_origin();
    // Accepts the bare origin or the origin followed by a slash. A longer host that only begins
    // the same has another character at that place and is refused.
    if (!uri.starts_with(prefix) || (uri.size() > prefix.size() && uri[prefix.size()] != '/')) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The path keeps its leading slash and is empty for the bare origin, so serve_asset has to
    // cope with both forms.
    auto response = config::serve_asset(
        state->context.assets, state->context.content_security_policy, uri.substr(prefix.size()));
    if (!response) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().text.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The stream may be read after this function returns, so the body moves to a heap string that
    // the GBytes owns and deletes with its last reference.
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", prefix.c_str());
    if (response->content_security_policy)
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    response->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // Drops only this function's references; the request keeps what it needs to finish sending.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The shell's own operations the page may call, after the permission check.
void run_operation(const std::shared_ptr<PageHost::State>& state, const std::string& name,
                   const Json& args, CallReply reply) {
    const config::Context& ctx = state->context;
    // Comes before the name is looked at, so a refused operation gives the permission error
    // whether or not it exists below.
    if (auto allowed = ctx.permissions.check(name, state->window.label, true); !allowed) {
        reply(std::unexpected(allowed.error().text));
        return;
    }
    // Yields nullopt when args is not an object, the key is missing or the value is not a string,
    // so callers choose between a default and an error.
    auto arg_text = [&](const char* key) -> std::optional<std::string> {
        auto it = args.is_object() ? args.find(key) : args.end();
        if (it == args.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    namespace ops = config::ops;
    if (name == ops::kAppName)
        return reply(json_string(ctx.identity.product_name));
    if (name == ops::kAppVersion)
        return reply(json_string(ctx.identity.version));
    if (name == ops::kAppIdentifier)
        return reply(json_string(ctx.identity.identifier));
    // Only the field is checked and nothing is recorded: the listeners live in the page, and
    // events are delivered to it by script.
    if (name == ops::kEventListen || name == ops::kEventUnlisten) {
        if (!arg_text("event"))
            return reply(std::unexpected(std::string("missing field `event`")));
        return reply(std::string("null"));
    }
    if (name == ops::kEventEmit) {
        std::optional<std::string> event = arg_text("event");
        if (!event)
            return reply(std::unexpected(std::string("missing field `event`")));
        // Calling find is valid here because an event was found above, which proves that args is
        // an object. A missing payload is delivered as null.
        auto payload = args.find("payload");
        std::string payload_text = payload == args.end() ? "null" : to_json_text(*payload);
        // Starts the delivery without waiting for it. No callback is given, so the reply below
        // does not tell whether a listener ran.
        webkit_web_view_evaluate_javascript(state->view,
                                            event_delivery_script(*event, payload_text).c_str(), -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        return reply(std::string("null"));
    }
    if (name == ops::kDialogMessage) {
        std::string message = arg_text("message").value_or("");
        std::string title = arg_text("title").value_or(ctx.identity.product_name);
        MessageKind kind = message_kind_from_text(arg_text("kind").value_or("info"));
        // The copied reply keeps the message open until the user closes the dialog, so this
        // operation returns before it is answered.
        show_message_dialog(state->parent, title, message, kind,
                            [reply](bool ok) { reply(std::string(ok ? "true" : "false")); });
        return;
    }
    if (name == ops::kDialogOpen || name == ops::kDialogSave) {
        // A dialog that yields no path is answered with null rather than with an error, so the
        // page can tell a cancelled choice from a failure.
        show_file_dialog(state->parent, name == ops::kDialogSave, args,
                         [reply](std::optional<std::string> path) {
                             reply(path ? json_string(*path) : std::string("null"));
                         });
        return;
    }
    if (name == ops::kOpenUrl) {
        std::string url = arg_text("url").value_or("");
        // The permission check above covers the operation's name; this one covers the address
        // itself. A missing url is checked as an empty string.
        if (auto in_scope = ctx.permissions.check_url(url); !in_scope)
            return reply(std::unexpected(in_scope.error().text));
        if (!state->handlers.open_url)
            return reply(std::unexpected(std::string("no URL opener")));
        auto opened = state->handlers.open_url(url);
        if (!opened)
            return reply(std::unexpected(opened.error().text));
        return reply(std::string("null"));
    }
    // Reached when a name passed the permission check but matches no operation above.
    reply(std::unexpected("Command " + name + " not allowed by ACL"));
}

// Checks run from the outside in: the window still exists, the text is a JSON object, the page and
// token match, and only then is the kind looked at. TRUE tells WebKit that the message is handled,
// also when the answer comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* raw_reply, gpointer data) {
    auto state = static_cast<std::weak_ptr<PageHost::State>*>(data)->lock();
    // Made before the state is checked, so that a message arriving for a closed window still gets
    // an answer.
    CallReply reply = make_reply(raw_reply, jsc_value_get_context(value),
                                 *static_cast<std::weak_ptr<PageHost::State>*>(data));
    if (!state) {
        reply(std::unexpected(std::string("the window is gone")));
        return TRUE;
    }
    std::optional<Json> message;
    // The bridge sends JSON text, not a script object. Any other value, unparsable text or JSON
    // that is not an object leaves message empty and is refused below.
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        auto parsed = parse_json(text);
        g_free(text);
        if (parsed && parsed->is_object())
            message = std::move(*parsed);
    }
    // Reads message through a reference and dereferences it, so it may be called only after the
    // check that follows. Missing and non-string fields read as empty text.
    auto field = [&](const char* key) -> std::string {
        auto it = message->find(key);
        return it != message->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!message) {
        reply(std::unexpected(std::string("invalid bridge message")));
        return TRUE;
    }
    std::string name = field("name");
    // The address is the view's current one, so a document loaded by load_html under a foreign
    // base URI is refused here even if it knows the token.
    const char* view_uri = webkit_web_view_get_uri(state->view);
    bool own_page = view_uri != nullptr && PageHost::is_app_uri(view_uri);
    if (!own_page || field("token") != state->token) {
        reply(std::unexpected("Command " + name + " not allowed by ACL"));
        return TRUE;
    }
    // Missing args become an empty object, while args of another type pass through unchanged;
    // handlers have to check the type themselves.
    Json args = message->contains("args") ? (*message)["args"] : Json::object();
    std::string kind = field("kind");
    if (kind == "invoke") {
        // With no handler set, the name counts as declined. A handler that returns false should
        // not have replied, because the first answer wins and would hide the one below.
        bool accepted =
            state->handlers.on_command && state->handlers.on_command(name, std::move(args), reply);
        if (!accepted)
            reply(std::unexpected("Command " + name + " not found"));
    } else if (kind == "op") {
        run_operation(state, name, args, reply);
    } else if (kind == "part") {
        // Answered through the raw reply, since a piece travels without the envelope. The prepared
        // reply stays unused, and its holder merely releases its references.
        serve_piece(*state, name, args, raw_reply, jsc_value_get_context(value));
    } else {
        reply(std::unexpected(std::string("invalid bridge message")));
    }
    return TRUE;
}

// Decides in order: responses, the program's own load, the application's pages, then everything
// else. TRUE stops WebKit from applying its default decision.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    auto* state = static_cast<PageHost::State*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // Nothing is ever downloaded into the window.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // New-window requests skip this block, so even an application page is never opened in a second
    // window.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // Lets one navigation to the URI set by load_html through and forgets it, so a later link
        // to the same address is judged like any other.
        if (state->program_load && *state->program_load == uri) {
            state->program_load.reset();
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        if (PageHost::is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc") {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    webkit_policy_decision_ignore(decision);
    // A link the user followed leaves through the URL opener; nothing else leaves at all.
    bool by_user =
        webkit_navigation_action_is_user_gesture(action) ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // The navigation is already refused at this point, so a URL out of scope or a failing opener
    // simply leaves the page where it is.
    if (by_user && state->handlers.open_url && state->context.permissions.check_url(uri))
        (void)state->handlers.open_url(uri);
    return TRUE;
}

// Large answers a page that is gone will never take.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // Pieces asked for after this fail with "the answer is no longer there". Without the clearing,
    // answers abandoned halfway would stay in memory for the life of the host.
    if (event == WEBKIT_LOAD_STARTED)
        static_cast<PageHost::State*>(data)->large_answers.clear();
}

// Grants notifications and denies all other requests, such as camera or location, without asking
// the user.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

// Accepts the origin with or without a path. Both on_script_message and on_decide_policy rely on
// it, so widening it widens commands and navigation together.
bool PageHost::is_app_uri(std::string_view uri) {
    std::string prefix = app_prefix();
    return uri.starts_with(prefix) || uri == config::app_origin();
}

PageHost::PageHost(const config::Context& context, const config::WindowConfig& window,
                   GtkWindow* parent, PageHostHandlers handlers)
    : state_(std::make_shared<State>(context, window)) {
    State& s = *state_;
    s.parent = parent;
    s.handlers = std::move(handlers);
    // Has to be set before the bridge script is built below, because the script carries the token.
    s.token = random_token();

    s.web_context = webkit_web_context_new();
    std::string scheme(config::kAppScheme);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // Assets can be served only through this registration, so it is made before any page is
    // loaded. The callback gets the raw State pointer.
    webkit_web_context_register_uri_scheme(s.web_context, scheme.c_str(), serve_scheme_request, &s,
                                           nullptr);

    s.content = webkit_user_content_manager_new();
    std::string allow = app_prefix() + "*";
    // WebKit expects a null-terminated list. Together with the top-frame setting it limits the
    // injected script, and so the token, to the application's own pages.
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(
        page_bridge_script(s.token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(s.content, script);
    webkit_user_script_unref(script);
    std::string handler(kMessageHandler);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        s.content, handler.c_str(), nullptr);
    // The handler owns a weak pointer on the heap, which the closure's notifier deletes on
    // disconnection. Nothing is loaded before load_page or load_html, so no message can arrive
    // earlier.
    g_signal_connect_data(
        s.content, ("script-message-with-reply-received::" + handler).c_str(),
        G_CALLBACK(on_script_message), new std::weak_ptr<State>(state_),
        +[](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<State>*>(p); },
        GConnectFlags(0));

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, window.javascript);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    // The context and content manager can be set only at construction, which is why both are
    // prepared first.
    s.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.web_context,
                                          "user-content-manager", s.content, "settings", settings,
                                          nullptr));
    g_object_unref(settings);
    // A new widget has a floating reference; sinking it makes the host an owner, so the view
    // survives being removed from its container.
    g_object_ref_sink(s.view);
    g_signal_connect(s.view, "decide-policy", G_CALLBACK(on_decide_policy), &s);
    g_signal_connect(s.view, "load-changed", G_CALLBACK(on_load_changed), &s);
    g_signal_connect(s.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

PageHost::~PageHost() {
    State& s = *state_;
    // Removes the two view handlers registered with the raw State pointer. The permission handler
    // uses no data and needs no such care.
    g_signal_handlers_disconnect_by_data(s.view, &s);
    // These handlers carry their own weak pointer as data, so they are found by function instead.
    g_signal_handlers_disconnect_matched(s.content, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(on_script_message), nullptr);
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(s.view)))
        gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(s.view));
    g_object_unref(s.view);
    g_object_unref(s.content);
    g_object_unref(s.web_context);
}

GtkWidget* PageHost::widget() const {
    return GTK_WIDGET(state_->view);
}
WebKitWebView* PageHost::view() const {
    return state_->view;
}

void PageHost::load_page() {
    std::string uri = app_prefix() + state_->window.page;
    webkit_web_view_load_uri(state_->view, uri.c_str());
}

void PageHost::load_html(const std::string& html, const std::string& base_uri) {
    // Set before the load starts, because on_decide_policy looks for it when the navigation
    // arrives.
    state_->program_load = base_uri;
    webkit_web_view_load_html(state_->view, html.c_str(), base_uri.c_str());
}

// The callback always collects the result, even when the host is gone, so that the value or error
// is freed. Only then does it decide whether done runs.
void PageHost::call_function(const std::string& body, std::function<void(CallResult)> done) {
    struct Call {
        std::weak_ptr<State> state;
        std::function<void(CallResult)> done;
    };
    webkit_web_view_call_async_javascript_function(
        state_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // Takes ownership of the Call first, so that every return below frees it.
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            if (call->state.expired()) {
                g_clear_error(&error);
                if (value != nullptr)
                    g_object_unref(value);
                return;
            }
            if (value == nullptr) {
                std::string text = error != nullptr ? error->message : "the page did not answer";
                g_clear_error(&error);
                call->done(std::unexpected(std::move(text)));
                return;
            }
            std::string json = "null";
            // undefined has no JSON form, and jsc_value_to_json may also give null for values such
            // as functions; both leave the default "null".
            if (!jsc_value_is_undefined(value)) {
                if (char* text = jsc_value_to_json(value, 0)) {
                    json = text;
                    g_free(text);
                }
            }
            g_object_unref(value);
            call->done(std::move(json));
        },
        new Call{state_, std::move(done)});
}

void PageHost::emit(std::string_view event, std::string_view payload_json) {
    std::weak_ptr<State> weak = state_;
    // The script is built on the calling thread, before the caller's views can expire. The view
    // itself is touched only on the main thread, and the event is dropped if the host is gone.
    post_to_main([weak, script = event_delivery_script(event, payload_json)] {
        if (auto state = weak.lock())
            webkit_web_view_evaluate_javascript(state->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    });
}

}  // namespace kesa::platform
