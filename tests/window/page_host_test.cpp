// The real web view with the embedded page: commands and events through the bridge, the
// security policy, the origin and token checks, the URL scope, the navigation policy, and how
// WebKitGTK draws the page's own controls.
#include "platform/page_host.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "app/app_state.hpp"
#include "app/dispatch.hpp"
#include "config/app_config.hpp"
#include "support/temp_dir.hpp"

// Every script message reply the host lets go passes here first, so that a test can see on which
// thread: WebKit's objects are the main thread's alone.
namespace {
// Atomic because a reply can be let go on a thread other than the main one. The count runs for the
// whole process, so a test compares it with the value it read beforehand.
std::atomic<int> g_replies_let_go_elsewhere{0};
// Null until the suite is set up, and until then the replacement below counts nothing.
GThread* g_main_thread = nullptr;
}  // namespace

// Has the same name and C linkage as WebKit's own function, so the dynamic linker binds calls to
// this definition first. The signature must stay exactly that of the library.
extern "C" void webkit_script_message_reply_unref(WebKitScriptMessageReply* reply) {
    using Unref = void (*)(WebKitScriptMessageReply*);
    // RTLD_NEXT finds the library's definition behind this one; calling the function by its name
    // here would recurse without end. The static is initialised once, even when two threads arrive
    // together.
    static Unref real = reinterpret_cast<Unref>(dlsym(RTLD_NEXT, "webkit_script_message_reply_unref"));
    if (g_main_thread != nullptr && g_thread_self() != g_main_thread)
        ++g_replies_let_go_elsewhere;
    // Passed on from whichever thread called, so reference counts stay right and only the count
    // above records the difference.
    real(reply);
}

namespace kesa::platform {
namespace {

// Sixty seconds in microseconds, the unit of g_get_monotonic_time().
constexpr gint64 kTimeoutUs = 60 * G_USEC_PER_SEC;

// Spins the main loop until done() or the timeout.
template <class Done>
bool spin_until(Done done) {
    // Monotonic, so a change of the wall clock neither shortens nor stretches the wait.
    gint64 deadline = g_get_monotonic_time() + kTimeoutUs;
    // The loop below blocks until some source is ready. This empty timer wakes it every 50 ms, so
    // a flag set by another thread, or the deadline itself, is noticed even when the main loop has
    // nothing else to do.
    guint tick = g_timeout_add(
        50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Asked once more, so a condition met in the very last iteration still counts as success.
    return done();
}

// Each test gets its own data folder, application state, window and host, with the page already
// loaded; the context is built once and shared. A test body runs JavaScript through js(), the
// page's calls land in the handlers made in SetUp(), and commands_ and opened_ keep what arrived
// there. All waiting goes through spin_until(), because the page, its replies and GTK need the
// main loop to turn.
class PageHostTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Recorded before any page exists, so every reply let go during the tests is compared with
        // the right thread.
        g_main_thread = g_thread_self();
        if (!gtk_init_check(nullptr, nullptr))
            return;
        displayed_ = true;
        auto built = config::build_context(config::AssetStore());
        ASSERT_TRUE(built.has_value());
        // Kept on the heap for the rest of the process: each test's host is built from a reference
        // to it.
        context_ = new config::Context(std::move(*built));
    }

    // The order matters: the state comes before the handlers that use it, the host before its
    // widget can go into the window, and the load last, since it listens to the host's view.
    void SetUp() override {
        if (!displayed_)
            GTEST_SKIP() << "no display (run inside scripts/session)";
        app::SetupOptions options;
        // A fresh folder for each test, so settings saved by one test do not reach the next.
        options.data_dir = data_.path();
        options.start_loops = false;
        auto setup = app::build_app_state(std::move(options));
        ASSERT_TRUE(setup.has_value()) << setup.error().text;
        state_ = setup->state;

        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window_, 800, 600);
        PageHostHandlers handlers;
        // Names beginning with test_ that are listed here are answered by the fixture; everything
        // else goes to the real application. The name is recorded before anything else, so a test
        // can prove that a refused call never got this far.
        handlers.on_command = [this](const std::string& name, Json args, CallReply reply) {
            commands_.push_back(name);
            if (name == "test_emit") {
                // Answer first from another thread, as task commands do, then send the event.
                std::thread([reply] { reply(std::string("\"sent\"")); }).detach();
                // Runs while the thread above may still be answering, so the page can see the
                // event and the answer in either order.
                host_->emit(args.value("event", ""), to_json_text(args.value("payload", Json())));
                return true;
            }
            // The reply sits in an optional so that the thread can destroy its copy at a chosen
            // moment instead of at the end of the lambda.
            if (name == "test_answer_then_drop") {
                // Answered from another thread, which keeps its copy of the reply until the page
                // has the answer and only then lets it go, as a task thread that is slow to end.
                std::thread([reply = std::optional<CallReply>(std::move(reply)), this]() mutable {
                    (*reply)(std::string("\"answered\""));
                    while (!page_answered_.load()) std::this_thread::yield();
                    reply.reset();
                    // Set only after the copy is gone, so a test that sees the flag knows the
                    // release has already been asked for.
                    dropped_ = true;
                }).detach();
                return true;
            }
            if (name == "test_large" || name == "test_large_record") {
                // A large answer, from another thread: a list, or a record holding one.
                std::string text = large_answer();
                if (name == "test_large_record")
                    text = "{\"list\":" + text + ",\"n\":1}";
                std::thread([reply, text = std::move(text)] { reply(text); }).detach();
                return true;
            }
            // A failed answer goes back as std::unexpected, which the page sees as a rejected
            // promise with the same text. The state is reached through state_, so it has to
            // outlive the host.
            return app::invoke_handler(*state_, name, std::move(args), [reply](app::Answer a) {
                if (a.ok)
                    reply(std::move(a.text));
                else
                    reply(std::unexpected(std::move(a.text)));
            });
        };
        // Records the address and reports success without starting any program, so opened_ holds
        // exactly the addresses the host let through, in order.
        handlers.open_url = [this](const std::string& url) -> std::expected<void, Error> {
            opened_.push_back(url);
            return {};
        };
        host_ = std::make_unique<PageHost>(*context_, *context_->window("main"), window_,
                                           std::move(handlers));
        gtk_container_add(GTK_CONTAINER(window_), host_->widget());
        gtk_widget_show_all(GTK_WIDGET(window_));
        load([this] { host_->load_page(); });
    }

    // Also runs when SetUp() skipped, hence the null check on the window. The host goes first,
    // while the window it was given and the state its handlers use still exist.
    void TearDown() override {
        host_.reset();
        if (window_ != nullptr)
            gtk_widget_destroy(GTK_WIDGET(window_));
        state_.reset();
    }

    // Start is whatever begins the navigation. The signal is connected before it is called, so
    // even a load that finishes at once is not missed.
    template <class Start>
    void load(Start start) {
        bool finished = false;
        gulong id = g_signal_connect(host_->view(), "load-changed",
                                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                                         // Earlier stages of a load raise the same signal; only
                                         // the last one ends the wait.
                                         if (e == WEBKIT_LOAD_FINISHED)
                                             *static_cast<bool*>(d) = true;
                                     }),
                                     &finished);
        start();
        ASSERT_TRUE(spin_until([&] { return finished; })) << "page did not load";
        // The handler holds a pointer to a local variable of this call, so it must not stay
        // connected for the next load.
        g_signal_handler_disconnect(host_->view(), id);
    }

    // Runs an async function body in the page; {"ok": bool, "value" | "error"}.
    Json js(const std::string& body) {
        // The body becomes an inner async function, so it may use await and return. The result
        // crosses as one JSON string; a thrown or rejected value becomes its String() form, which
        // leaves a string rejection unchanged, so tests can compare error texts exactly. A body
        // that returns nothing gives {"ok":true} with no value key.
        std::string wrapped = "try { return JSON.stringify({ok: true, value: await (async () => {" +
                              body +
                              "})()}); } catch (e) { return JSON.stringify({ok: false, "
                              "error: String(e)}); }";
        // Lives in this stack frame and is filled by the callback through its data pointer, while
        // the wait below holds the frame in place.
        struct Result {
            bool done = false;
            std::string text;
        } result;
        webkit_web_view_call_async_javascript_function(
            host_->view(), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* view, GAsyncResult* res, gpointer data) {
                auto* r = static_cast<Result*>(data);
                GError* error = nullptr;
                // Null means the script could not be run or its result not fetched; errors thrown
                // inside the body were already caught by the wrapper and arrive as ordinary text.
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(view), res, &error);
                if (value != nullptr) {
                    // The string and the value both belong to the caller, so each is released
                    // after the copy.
                    char* s = jsc_value_to_string(value);
                    r->text = s;
                    g_free(s);
                    g_object_unref(value);
                } else {
                    r->text = std::string("{\"ok\":false,\"error\":\"evaluation failed: ") +
                              (error ? error->message : "") + "\"}";
                    g_clear_error(&error);
                }
                // Last, because the wait ends as soon as this is true and the text is read right
                // after.
                r->done = true;
            },
            &result);
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void. The body is printed to show which script hung.
        EXPECT_TRUE(spin_until([&] { return result.done; })) << body;
        // Text that is not JSON, such as the empty string left by a timeout, is turned into a
        // failed result, so callers can always look at "ok".
        auto parsed = parse_json(result.text);
        if (!parsed)
            return Json{{"ok", false}, {"error", "unreadable: " + result.text}};
        return *parsed;
    }

    // A JSON array of 5 MB with escapes and text of both languages.
    static std::string large_answer() {
        std::string out = "[";
        // The item number appears twice in each record, so a lost, repeated or misplaced item
        // changes the text.
        for (int i = 0; i < 40000; ++i) {
            if (i > 0)
                out += ',';
            // Each record is awkward to cut on purpose. The field t has escaped quotes, a newline,
            // a control character, and characters of two, three and four bytes in UTF-8. The field
            // p decodes to ],[ followed by a backslash: brackets and a comma inside a string, then
            // an escaped backslash right before the closing quote. Code that looks for item
            // borders without following strings and escapes would split in the wrong place.
            out += "{\"n\":" + std::to_string(i) + ",\"t\":\"Заметка \\\"" + std::to_string(i) +
                   "\\\" line\\nnext \\u0001 €𝄞 and some more words to make it long enough\"," +
                   "\"p\":\"],[\\\\\"}";
        }
        return out + "]";
    }

    // Set once GTK has started; while it is false each test skips itself.
    static inline bool displayed_ = false;
    static inline config::Context* context_ = nullptr;
    // Declared before the state, so the folder is removed only after the state is gone.
    test::TempDir data_;
    std::shared_ptr<app::AppState> state_;
    GtkWindow* window_ = nullptr;
    std::unique_ptr<PageHost> host_;
    std::vector<std::string> commands_;
    std::vector<std::string> opened_;
    // Set by the test once the page has its answer; the worker thread of test_answer_then_drop
    // spins until then.
    std::atomic<bool> page_answered_{false};
    std::atomic<bool> dropped_{false};
};

TEST_F(PageHostTest, PageCallsACommandAndGetsTheAnswer) {
    // The fixture must have left the view on the program's own page, or the calls below would test
    // something else.
    EXPECT_TRUE(PageHost::is_app_uri(webkit_web_view_get_uri(host_->view())));
    Json settings = js("return await window.__KESA__.invoke('get_settings', {});");
    ASSERT_TRUE(settings["ok"]) << settings;
    // The value in a new, empty data folder.
    EXPECT_EQ(settings["value"]["uiLanguage"], "ru");

    Json unknown = js("return await window.__KESA__.invoke('no_such_command');");
    // The whole object is compared: the page gets the bare message, with no "Error:" in front.
    EXPECT_EQ(unknown, (Json{{"ok", false}, {"error", "Command no_such_command not found"}}));

    Json bad_args = js("return await window.__KESA__.invoke('get_note', {});");
    ASSERT_FALSE(bad_args["ok"]);
    EXPECT_EQ(bad_args["error"],
              "invalid args `id` for command `get_note`: command get_note missing required key id");
}

// A large answer, past the size from which it goes in pieces, arrives whole, a list or a record;
// two at once too, their pieces taken side by side.
TEST_F(PageHostTest, LargeAnswerArrivesWhole) {
    // Parsed and written again, because the literal's escapes need not be spelt as a serialiser
    // spells them, while the page's side has been through JSON.stringify.
    const std::string expected = to_json_text(parse_json(large_answer()).value());
    Json got = js("return JSON.stringify(await window.__KESA__.invoke('test_large'));");
    // Only the start of the result is printed on failure; the whole would be megabytes.
    ASSERT_TRUE(got["ok"]) << got.dump().substr(0, 300);
    EXPECT_EQ(got["value"], expected);
    Json record = js("return JSON.stringify(await window.__KESA__.invoke('test_large_record'));");
    ASSERT_TRUE(record["ok"]) << record.dump().substr(0, 300);
    EXPECT_EQ(record["value"], "{\"list\":" + expected + ",\"n\":1}");
    // Promise.all starts the second call before the first has ended, so pieces mixed up between
    // two answers would show in one of the texts.
    Json both = js(R"(
        const [a, b] = await Promise.all([window.__KESA__.invoke('test_large'),
                                          window.__KESA__.invoke('test_large')]);
        return [JSON.stringify(a), JSON.stringify(b)];
    )");
    ASSERT_TRUE(both["ok"]) << both.dump().substr(0, 300);
    EXPECT_EQ(both["value"], (Json{expected, expected}));
}

// A large list comes in pieces that are each an array of whole items, so that the page reads
// each as it comes and drops its text (the web view's engine frees nothing until it next
// allocates; a list read from its joined text left both texts behind it).
TEST_F(PageHostTest, LargeListComesInPiecesOfWholeItems) {
    // An own postMessage property is put on the handler and hides the inherited one; deleting it
    // afterwards uncovers the original. The wrapper calls the original with the same this, hands
    // the reply on untouched, and keeps only replies to "part" messages. Each piece is then
    // reduced to its item count, or -1 if it does not parse by itself.
    Json got = js(R"(
        const handler = window.webkit.messageHandlers.kesa;
        const post = handler.postMessage;
        const pieces = [];
        handler.postMessage = function (message) {
            const part = JSON.parse(message).kind === "part";
            return post.call(this, message).then((reply) => {
                if (part) pieces.push(reply);
                return reply;
            });
        };
        let list;
        try { list = await window.__KESA__.invoke('test_large'); } finally { delete handler.postMessage; }
        return { length: list.length, pieces: pieces.map((p) => {
            try { return JSON.parse(p).length; } catch (e) { return -1; }
        }) };
    )");
    ASSERT_TRUE(got["ok"]) << got;
    EXPECT_EQ(got["value"]["length"], 40000);
    const Json& pieces = got["value"]["pieces"];
    // One piece would mean that the list was not divided at all.
    ASSERT_GE(pieces.size(), 2u) << got;
    int items = 0;
    for (const Json& count : pieces) {
        // Catches both an empty piece and the -1 of a piece that was cut inside an item.
        EXPECT_GT(count.get<int>(), 0) << got;
        items += count.get<int>();
    }
    // Together with the check on each piece, this shows that no item was dropped or sent twice.
    EXPECT_EQ(items, 40000);
}

// Two listeners share one event name. The second gives the test something to wait for, since the
// event may come after the answer, and it stays registered when the first is removed. The later
// events must then leave seen as it was: one has the same name, the other a name nobody listens
// to.
TEST_F(PageHostTest, PageReceivesEventsUntilItUnlistens) {
    Json got = js(R"(
        const seen = [];
        const unlisten = await window.__KESA__.listen('kesa:sync-status', (p) => seen.push(p));
        let arrive;
        const arrived = new Promise((resolve) => { arrive = resolve; });
        await window.__KESA__.listen('kesa:sync-status', (p) => arrive(p));
        const answer = await window.__KESA__.invoke('test_emit',
            {event: 'kesa:sync-status', payload: {phase: 'synced', pendingCount: 0}});
        const payload = await arrived;
        await unlisten();
        await window.__KESA__.invoke('test_emit', {event: 'kesa:sync-status', payload: {phase: 'idle'}});
        await window.__KESA__.invoke('test_emit', {event: 'kesa:other', payload: 1});
        return {answer, payload, seen};
    )");
    ASSERT_TRUE(got["ok"]) << got;
    EXPECT_EQ(got["value"]["answer"], "sent");
    EXPECT_EQ(got["value"]["payload"], (Json{{"phase", "synced"}, {"pendingCount", 0}}));
    // The first listener saw only the event before it unlistened.
    EXPECT_EQ(got["value"]["seen"], Json::array({Json{{"phase", "synced"}, {"pendingCount", 0}}}));
}

// The violation listener is in place before the script is added, so the report cannot be missed.
// Waiting for it also means the script has had its chance to run before the flag is read. The
// styled element shows that the policy is strict for scripts but still lets style attributes work.
TEST_F(PageHostTest, InlineScriptIsRefusedByThePolicy) {
    Json got = js(R"(
        const violation = new Promise((resolve) => document.addEventListener(
            'securitypolicyviolation', (e) => resolve(e.effectiveDirective), {once: true}));
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        const directive = await violation;
        const el = document.createElement('div');
        el.setAttribute('style', 'width: 123px');
        document.body.appendChild(el);
        return {ran: window.__inlineRan === true, directive, styled: el.getBoundingClientRect().width};
    )");
    ASSERT_TRUE(got["ok"]) << got;
    EXPECT_EQ(got["value"]["ran"], false);
    // Only the beginning is compared, because an engine may name the finer directive
    // script-src-elem.
    EXPECT_TRUE(got["value"]["directive"].get<std::string>().starts_with("script-src"))
        << got["value"]["directive"];
    EXPECT_EQ(got["value"]["styled"], 123) << "inline style attributes apply";
}

// Computes the hash from the bytes the page really receives, in the form a policy uses: SHA-256,
// base64, with the sha256- prefix. A script changed without its hash being renewed fails here.
TEST_F(PageHostTest, PagePolicyHashesTheServedScript) {
    Json got = js(R"(
        const page = await fetch('/');
        const policy = page.headers.get('content-security-policy');
        const src = document.querySelector('script[src]').getAttribute('src');
        const script = await fetch(src);
        const digest = await crypto.subtle.digest('SHA-256', await script.arrayBuffer());
        const b64 = btoa(String.fromCharCode(...new Uint8Array(digest)));
        const font = await fetch('/index.html?x=1');
        return {policy, hash: "'sha256-" + b64 + "'", type: script.headers.get('content-type'),
                scriptPolicy: script.headers.get('content-security-policy')};
    )");
    ASSERT_TRUE(got["ok"]) << got;
    std::string policy = got["value"]["policy"];
    // The hash must follow 'self' directly, so the order of the sources is part of the check.
    EXPECT_NE(policy.find("script-src 'self' " + got["value"]["hash"].get<std::string>()),
              std::string::npos)
        << policy;
    EXPECT_EQ(got["value"]["type"], "text/javascript");
    // Only the page carries the policy header; the script is served without one.
    EXPECT_TRUE(got["value"]["scriptPolicy"].is_null());
}

// A reply answered from a task thread whose own copy outlives the answer is still let go on the
// main thread, where WebKit's reply and script context belong.
TEST_F(PageHostTest, ARepliesLastCopyDroppedOnATaskThreadIsLetGoOnTheMainThread) {
    const int before = g_replies_let_go_elsewhere.load();
    for (int i = 0; i < 3; ++i) {
        // Both flags are still true from the previous round; left so, the worker would not wait
        // and the test would not either.
        page_answered_ = false;
        dropped_ = false;
        Json got = js("return await window.__KESA__.invoke('test_answer_then_drop', {});");
        EXPECT_EQ(got, (Json{{"ok", true}, {"value", "answered"}}));
        // Only now may the worker drop its copy, after the page has the answer, which is the late
        // release the test is about.
        page_answered_ = true;
        // Also keeps the fixture alive for the worker, which uses its members until it sets this
        // flag.
        ASSERT_TRUE(spin_until([&] { return dropped_.load(); }));
    }
    EXPECT_EQ(g_replies_let_go_elsewhere.load(), before);
    // The bridge must still answer after the late releases.
    EXPECT_EQ(js("return await window.__KESA__.invoke('get_settings', {});")["ok"], true);
}

TEST_F(PageHostTest, ShellOperationsOutsideThePermissionsAreRefused) {
    Json close = js("return await window.__KESA__.op('window|close');");
    EXPECT_EQ(close, (Json{{"ok", false}, {"error", "Command window|close not allowed by ACL"}}));
    Json shortcut =
        js("return await window.__KESA__.op('global_shortcut|register', {shortcut: 'A'});");
    EXPECT_EQ(shortcut["error"], "Command global_shortcut|register not allowed by ACL");
    Json version = js("return await window.__KESA__.app.version();");
    // An allowed call beside the refused ones, to show that the refusals are not a bridge that
    // fails everything. The text follows the program's version and changes with it.
    EXPECT_EQ(version, (Json{{"ok", true}, {"value", "0.9.1"}}));
}

TEST_F(PageHostTest, UrlOpenerKeepsToItsScope) {
    for (const char* url :
         {"https://example.org/a", "http://example.org", "mailto:a@example.org", "tel:+123"}) {
        // Writing the address as JSON gives a quoted and escaped JavaScript string literal.
        Json got = js(std::string("return await window.__KESA__.openUrl(") +
                      to_json_text(Json(url)) + ");");
        EXPECT_TRUE(got["ok"]) << url << got;
    }
    Json file = js("return await window.__KESA__.openUrl('file:///etc/passwd');");
    EXPECT_EQ(file, (Json{{"ok", false}, {"error", "Not allowed to open url file:///etc/passwd"}}));
    // The exact list shows that each allowed address was handed over once and the file address not
    // at all.
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.org/a", "http://example.org",
                                                 "mailto:a@example.org", "tel:+123"}));
}

TEST_F(PageHostTest, NavigationAwayNeverReplacesThePage) {
    for (const char* target : {"file:///etc/hostname", "https://example.org/"}) {
        // The pause of a second gives the navigation time to replace the page if it were allowed
        // to. The script must also survive to return its value, which it could not do in a page
        // that had gone.
        Json got = js(std::string("location.href = ") + to_json_text(Json(target)) +
                      "; await new Promise((r) => setTimeout(r, 1000)); return location.href;");
        ASSERT_TRUE(got["ok"]) << target << got;
        EXPECT_TRUE(PageHost::is_app_uri(got["value"].get<std::string>())) << got;
        // The view is asked as well as the page, so both sides must agree on the address.
        EXPECT_TRUE(PageHost::is_app_uri(webkit_web_view_get_uri(host_->view())));
    }
}

// Posts straight to the message handler, past the page's bridge, once for each kind of message
// that is tried. The outer "ok" only says that the script ran; the refusal is in the reply it
// parsed.
TEST_F(PageHostTest, MessagesWithoutTheTokenAreRefused) {
    for (const char* kind : {"invoke", "part"}) {
        Json got = js(std::string(R"(
            const reply = await window.webkit.messageHandlers.kesa.postMessage(
                JSON.stringify({token: 'guess', kind: ')") + kind + R"(', name: 'probe', args: {index: 0}}));
            return JSON.parse(reply);
        )");
        ASSERT_TRUE(got["ok"]) << got;
        EXPECT_EQ(got["value"], (Json{{"ok", false}, {"error", "Command probe not allowed by ACL"}}))
            << kind;
    }
    // The right error text alone would not show that the command was held back; the record of the
    // handler does.
    EXPECT_EQ(std::count(commands_.begin(), commands_.end(), "probe"), 0);
}

TEST_F(PageHostTest, ForeignOriginCannotCallACommand) {
    // Replaces the program's page in the same view with one from another origin; the .invalid
    // domain is reserved and never resolves.
    load([this] {
        host_->load_html("<!doctype html><title>elsewhere</title><p>foreign</p>",
                         "http://foreign.invalid/");
    });
    EXPECT_STREQ(webkit_web_view_get_uri(host_->view()), "http://foreign.invalid/");
    Json got = js(R"(
        const bridge = typeof window.__KESA__;
        const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kesa;
        if (!handler) return {bridge, reply: null};
        const reply = JSON.parse(await handler.postMessage(
            JSON.stringify({token: '', kind: 'invoke', name: 'probe', args: {}})));
        return {bridge, reply};
    )");
    ASSERT_TRUE(got["ok"]) << got;
    EXPECT_EQ(got["value"]["bridge"], "undefined") << "the bridge is injected only into own pages";
    // Two outcomes are accepted: the foreign page has no handler at all, or it has one that
    // refuses the call.
    if (!got["value"]["reply"].is_null()) {
        EXPECT_EQ(got["value"]["reply"],
                  (Json{{"ok", false}, {"error", "Command probe not allowed by ACL"}}));
    }
    EXPECT_EQ(std::count(commands_.begin(), commands_.end(), "probe"), 0);
}

// The timer has to be set before the script, because js() does not return until the dialog is
// answered. It looks every 50 ms for a visible message dialog and presses the button carried in
// its data pointer, once for each of the two answers.
TEST_F(PageHostTest, ConfirmIsANativeDialogAnsweringTheButton) {
    for (GtkResponseType button : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
        // Press the button once the dialog is up.
        guint presser = g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
                GList* windows = gtk_window_list_toplevels();
                bool pressed = false;
                for (GList* w = windows; w != nullptr; w = w->next) {
                    if (GTK_IS_MESSAGE_DIALOG(w->data) &&
                        gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                        gtk_dialog_response(GTK_DIALOG(w->data), GPOINTER_TO_INT(data));
                        pressed = true;
                        break;
                    }
                }
                // The list belongs to the caller, the windows in it do not, so only the list is
                // freed.
                g_list_free(windows);
                // Keeps the timer going until a dialog was found, then ends it, so one timer
                // answers one dialog.
                return pressed ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
            },
            GINT_TO_POINTER(button));
        Json got = js("return await window.confirm('Delete it?');");
        EXPECT_EQ(got, (Json{{"ok", true}, {"value", button == GTK_RESPONSE_OK}}));
        // Clears the timer if no dialog ever came. Normally it has already ended itself; removal
        // by data then just finds nothing, while removal by its number would log a warning.
        g_source_remove_by_user_data(GINT_TO_POINTER(button));
        (void)presser;
    }
}

// The command dialog's field takes the focus as it opens, and WebKitGTK draws no ellipsis in a
// focused field: its hint must fit the field whole, in both languages and at both window sizes.
TEST_F(PageHostTest, CommandHintFitsItsFocusedField) {
    for (const char* lang : {"ru", "en"}) {
        for (auto [width, height] : {std::pair{1220, 820}, std::pair{820, 580}}) {
            SCOPED_TRACE(std::string(lang) + " at " + std::to_string(width) + "x" +
                         std::to_string(height));
            // The current settings are spread first and the changed keys come after, so these win
            // and the rest are saved as they were.
            Json saved = js(std::string(R"(
                const s = await window.__KESA__.invoke('get_settings', {});
                await window.__KESA__.invoke('save_settings',
                    {settings: {...s, setupCompleted: true, uiLanguage: ')") +
                            lang + "'}});\n return true;");
            ASSERT_TRUE(saved["ok"]) << saved;
            // The size is asked for before the reload, and the page then waits until innerWidth
            // has reached it, because a resize takes effect later.
            gtk_window_resize(window_, width, height);
            load([this] { host_->load_page(); });
            // A field does not report the width of its hint, so a hidden copy of equal width gets
            // the hint as its value, and the difference between scrollWidth and clientWidth is the
            // part that does not fit. A hint of 310 pixels in a field of 300 gives 10 and fails.
            // Each wait inside lasts up to 400 times 50 ms, or 20 seconds, so a missing element is
            // normally reported by name of the error before js() gives up.
            Json shown = js("const width = " + std::to_string(width) + ";" + R"(
                const until = async (f) => {
                    for (let i = 0; i < 400 && !f(); ++i) await new Promise((r) => setTimeout(r, 50));
                    if (!f()) throw new Error('timed out');
                };
                await until(() => window.innerWidth === width && document.querySelector('.sidebar .nav-item'));
                window.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', ctrlKey: true, bubbles: true}));
                await until(() => document.activeElement?.matches('.command-panel input'));
                await document.fonts.ready;
                const input = document.activeElement;
                const probe = input.cloneNode();
                probe.value = input.placeholder;
                Object.assign(probe.style, {position: 'absolute', visibility: 'hidden',
                                            width: `${input.getBoundingClientRect().width}px`});
                input.parentElement.appendChild(probe);
                const over = probe.scrollWidth - probe.clientWidth;
                probe.remove();
                return {hint: input.placeholder, over, field: input.clientWidth};
            )");
            ASSERT_TRUE(shown["ok"]) << shown;
            // One pixel is allowed for rounding.
            EXPECT_LE(shown["value"]["over"].get<double>(), 1.0) << shown["value"];
        }
    }
}

// WebKitGTK draws a select in the GTK theme unless the page styles it itself: a grey box taller
// than the fields beside it. On screen the page's selects must stand as high as its text fields,
// on the field colour, with rounded corners and the page's own arrow.
TEST_F(PageHostTest, SelectsAreDrawnLikeTheFields) {
    // The language is fixed because the controls below are found by their English labels, and the
    // theme so that the arrow is dark on a light field.
    Json saved = js(R"(
        const s = await window.__KESA__.invoke('get_settings', {});
        await window.__KESA__.invoke('save_settings',
            {settings: {...s, setupCompleted: true, uiLanguage: 'en', theme: 'light'}});
        return true;
    )");
    ASSERT_TRUE(saved["ok"]) << saved;
    gtk_window_resize(window_, 1220, 820);
    load([this] { host_->load_page(); });
    // Returns the places of the select and of a text field, and two theme colours resolved by the
    // engine through a throwaway element. The colours are written as upper-case #RRGGBB to match
    // the text made from the screen pixels below.
    Json shown = js(R"(
        const until = async (f) => {
            for (let i = 0; i < 400 && !f(); ++i) await new Promise((r) => setTimeout(r, 50));
            if (!f()) throw new Error('timed out');
        };
        await until(() => window.innerWidth === 1220 && document.querySelector('.sidebar .nav-item'));
        document.querySelectorAll('.sidebar .nav-item')[4].click();
        await until(() => document.querySelector('select[aria-label="Input device"]'));
        await document.fonts.ready;
        const box = (el) => {
            const r = el.getBoundingClientRect();
            return {left: r.left, top: r.top, width: r.width, height: r.height};
        };
        // A token as the screen shows it, "#RRGGBB".
        const colour = (token) => {
            const probe = document.createElement('div');
            probe.style.background = `var(${token})`;
            document.body.appendChild(probe);
            const rgb = getComputedStyle(probe).backgroundColor.match(/\d+/g).slice(0, 3);
            probe.remove();
            return '#' + rgb.map((n) => Number(n).toString(16).padStart(2, '0').toUpperCase()).join('');
        };
        return {
            select: box(document.querySelector('select[aria-label="Input device"]')),
            field: box(document.querySelector('input[aria-label="Kesa server"]')),
            container: colour('--surface-container'),
            surface: colour('--surface'),
        };
    )");
    ASSERT_TRUE(shown["ok"]) << shown;
    const Json& v = shown["value"];
    const Json& select = v["select"];
    EXPECT_NEAR(select["height"].get<double>(), v["field"]["height"].get<double>(), 1.0) << v;

    // What the screen shows, read back from the window. The view paints a moment after the page
    // has laid out, so the window is looked at again until it shows the select as it should or
    // a long while has passed.
    GtkWidget* view = host_->widget();
    // The starting values describe a failed look: 255 is not below 0 - 80, so a missing picture
    // never passes for a drawn arrow.
    struct Look {
        int darkest_right = 255, field_luminance = 0;
        std::string field, corner_colour;
    };
    // Page coordinates serve directly as pixel positions in the picture, which holds only while
    // the display scale is 1.
    const double left = select["left"], top = select["top"];
    const double width = select["width"], height = select["height"];
    auto look = [&] {
        Look seen;
        GtkAllocation at;
        gtk_widget_get_allocation(view, &at);
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(view), at.x, at.y,
                                                     at.width, at.height);
        if (shot == nullptr)
            return seen;
        const int channels = gdk_pixbuf_get_n_channels(shot);
        const int stride = gdk_pixbuf_get_rowstride(shot);
        const guchar* pixels = gdk_pixbuf_read_pixels(shot);
        // Rows may be padded, so the stride is used and not width times channels. With 3 channels
        // and a stride of 2400, the point (10, 2) lies at byte 2 * 2400 + 10 * 3 = 4830.
        auto at_point = [&](double x, double y) {
            return pixels + static_cast<int>(y) * stride + static_cast<int>(x) * channels;
        };
        auto hex = [&](double x, double y) {
            const guchar* p = at_point(x, y);
            char text[8];
            std::snprintf(text, sizeof text, "#%02X%02X%02X", p[0], p[1], p[2]);
            return std::string(text);
        };
        // The weights add up to 1000, so the result stays between 0 and 255: white gives 255, pure
        // red 76.
        auto luminance = [&](double x, double y) {
            const guchar* p = at_point(x, y);
            return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
        };
        const double middle = top + height / 2;
        seen.field = hex(left + 6, middle);  // inside, left of the text
        seen.field_luminance = luminance(left + 6, middle);
        seen.corner_colour = hex(left + 1, top + 1);  // outside the rounding
        // Searches a strip near the right end for its darkest pixel. The last 4 columns and 6 rows
        // at top and bottom are left out, so that the border is not taken for the arrow. A select
        // from 300 with a width of 200 is searched from 460 up to 496.
        for (double x = left + width - 40; x < left + width - 4; ++x)
            for (double y = top + 6; y < top + height - 6; ++y)
                seen.darkest_right = std::min(seen.darkest_right, luminance(x, y));
        // The pixels belong to the picture, so it is released only after the last read.
        g_object_unref(shot);
        return seen;
    };
    auto drawn_right = [&](const Look& l) {
        // The margin of 80 asks for a clear contrast: on a field of luminance 240 the arrow needs
        // a pixel below 160.
        return l.field == v["container"] && l.corner_colour == v["surface"] &&
               l.darkest_right < l.field_luminance - 80;
    };
    Look seen = look();
    // Up to 60 more looks, 300 ms apart, so about 18 seconds at least before giving up. The pause
    // turns the main loop, without which the view could not paint.
    for (int i = 0; i < 60 && !drawn_right(seen); ++i) {
        gint64 until = g_get_monotonic_time() + 300 * 1000;
        spin_until([&] { return g_get_monotonic_time() >= until; });
        seen = look();
    }
    // The same three conditions once more, one by one, so a failure names the one that did not
    // hold.
    EXPECT_EQ(seen.field, v["container"].get<std::string>()) << "the field colour inside";
    EXPECT_EQ(seen.corner_colour, v["surface"].get<std::string>()) << "the corner is rounded off";
    EXPECT_LT(seen.darkest_right, seen.field_luminance - 80) << "an arrow near the right end";
}

}  // namespace
}  // namespace kesa::platform
