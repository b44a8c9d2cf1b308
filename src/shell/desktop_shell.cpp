/*
 * Ties the GTK window, the page, the tray and the library state together. Commands from the page
 * go to the call thread, and their replies return through the page host. The window is created
 * first and setup_app fills state_ later, so commands in between are refused. Quitting is a chain
 * of callbacks: it keeps the page's unsaved changes on disk, lets the page save, repeats until
 * nothing more is saved, and then ends the process. A timer and a detached thread bound that chain
 * in time.
 */
#include "shell/desktop_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/catalogue.hpp"
#include "app/data_folder.hpp"
#include "app/dispatch.hpp"
#include "platform/dialogs.hpp"
#include "platform/global_shortcut.hpp"
#include "platform/main_thread.hpp"
#include "platform/tray_menu.hpp"
#include "platform/url_opener.hpp"
#include "shell/close_policy.hpp"
#include "shell/run.hpp"
#include "shell/shell_services.hpp"
#include "store/busy_wait.hpp"
#include "store/library_lock.hpp"
#include "store/settings.hpp"

namespace kesa::shell {

namespace {

// Returns a reference the caller must release, or null for empty or undecodable data.
GdkPixbuf* pixbuf_from_png(std::span<const unsigned char> png) {
    if (png.empty())
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        // The loader owns the pixbuf, so without this reference it would go away with the loader
        // below.
        if (pixbuf != nullptr)
            g_object_ref(pixbuf);
    } else {
        // GdkPixbuf expects a loader to be closed before its last reference goes, also after a
        // failed write.
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

// The interface language of a library that another program holds, read without writing to it;
// "ru", as with unreadable settings, when it cannot be read.
std::string held_library_language(const std::filesystem::path& data_dir) {
    const std::filesystem::path file = data_dir / "kesa.db";
    std::error_code ec;
    // Checked before opening, so that asking for the language cannot create a database where there
    // is none.
    if (!std::filesystem::is_regular_file(file, ec))
        return "ru";
    auto db = store::Database::open_connection(file, data_dir / "files");
    if (!db)
        return "ru";
    {
        auto guard = (*db)->lock();
        // From here SQLite refuses any statement on this connection that would change the
        // database. The block ends the guard before the settings are read.
        if (!guard->exec("PRAGMA query_only=ON"))
            return "ru";
    }
    auto settings = store::load_local_settings(**db);
    return settings ? settings->ui_language : "ru";
}

}  // namespace

DesktopShell::DesktopShell(GtkApplication* application, const config::Context& context)
    : application_(application), context_(context), calls_(std::make_unique<CallThread>()) {}

DesktopShell::~DesktopShell() {
    // The call thread goes first: its destructor runs what is queued and joins, so no call is
    // still at work when the page its reply is meant for is destroyed. The page goes before the
    // window that contains it.
    calls_.reset();
    tray_.reset();
    page_.reset();
    if (window_ != nullptr)
        gtk_widget_destroy(GTK_WIDGET(window_));
}

void DesktopShell::create_main_window() {
    const config::WindowConfig* config = context_.window("main");
    // Without a "main" entry in the configuration window_ and page_ stay null, which is why the
    // other methods test them before use.
    if (config == nullptr)
        return;
    window_ = GTK_WINDOW(gtk_application_window_new(application_));
    gtk_window_set_title(window_, config->title.c_str());
    gtk_window_set_default_size(window_, config->width, config->height);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, config->resizable);
    gtk_window_set_decorated(window_, config->decorations);
    gtk_window_set_skip_taskbar_hint(window_, config->skip_taskbar);
    if (GdkPixbuf* icon = pixbuf_from_png(context_.default_icon_png)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }

    platform::PageHostHandlers handlers;
    // Returning true means the command has been taken and is answered through reply, also when the
    // answer is a refusal; false means that no such command exists and reply was not used.
    handlers.on_command = [this](const std::string& name, Json args, platform::CallReply reply) {
        if (!state_) {
            reply(std::unexpected(std::string("the application is still starting")));
            return true;
        }
        const app::CommandDef* def = app::find_command(name);
        if (def == nullptr)
            return false;
        // Off the main thread, so that the window paints while a call runs; the reply is
        // marshalled back by the page host.
        bool posted = calls_->post([state = state_, def, args = std::move(args), reply]() mutable {
            app::invoke_command(*state, *def, std::move(args), [reply](app::Answer answer) {
                if (answer.ok)
                    reply(std::move(answer.text));
                else
                    reply(std::unexpected(std::move(answer.text)));
            });
        });
        // reply was copied into the call, not moved, so it is still usable here when the post is
        // refused.
        if (!posted)
            reply(std::unexpected(std::string("the application is shutting down")));
        return true;
    };
    handlers.open_url = platform::open_url_with_system;
    page_ = std::make_unique<platform::PageHost>(context_, *config, window_, std::move(handlers));
    gtk_widget_set_size_request(page_->widget(), config->min_width, config->min_height);
    gtk_container_add(GTK_CONTAINER(window_), page_->widget());

    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         return static_cast<DesktopShell*>(data)->on_main_window_close();
                     }),
                     this);
    page_->load_page();
    if (config->visible)
        gtk_widget_show_all(GTK_WIDGET(window_));
    if (config->focus)
        gtk_window_present(window_);
}

// Resolves the data folder, builds the application state, then adds the tray and the shortcut. A
// failure of build_app_state returns before state_ is set, so page commands go on being refused; a
// missing tray or shortcut does not stop the start.
std::expected<void, app::SetupError> DesktopShell::setup_app() {
    app::DataFolderEnv env = app::current_data_folder_env();
    bool portable = app::is_portable_mode(env.executable);
    std::filesystem::path data_dir = app::resolve_data_dir(portable, env, std::cerr);
    // Stored before anything can fail, because the dialogs that explain a failed start read the
    // folder from here.
    data_dir_ = data_dir;

    app::SetupOptions options;
    options.data_dir = data_dir;
    options.portable = portable;
    options.app.events = std::make_shared<PageEventSink>(
        [this](std::string event, std::string payload) { emit(event, payload); });
    options.app.shell = std::make_shared<DesktopShellHooks>(
        [this](std::string language) { refresh_tray_menu(language); });
    app::SetupResult setup = TRY(app::build_app_state(std::move(options)));

    auto tray = platform::Tray::create("main-tray", "Kesa", context_.default_icon_png,
                                       platform::tray_menu_items(setup.tray_language),
                                       [this](const std::string& id) { on_tray_menu_event(id); });
    if (tray)
        tray_ = std::move(*tray);
    else
        std::cerr << "Kesa warning: tray icon unavailable: " << tray.error().text << "\n";

    (void)platform::register_global_shortcut("<Control><Shift>D",
                                             [this] { on_quick_capture_shortcut(); });

    // The close handler was attached with the window; it reads the settings through the state
    // registered here.
    state_ = std::move(setup.state);
    // Having no lock is not an error of the start: the library is in use by now, and the user is
    // only warned.
    if (setup.lock_unavailable)
        warn_lock_unavailable(setup.tray_language, *setup.lock_unavailable);
    tell_kept_saves(setup.tray_language, setup.kept);
    return {};
}

void DesktopShell::tell_kept_saves(const std::string& language, const app::KeptSavesOutcome& kept) {
    const bool en = language == "en";
    // Saves that could not be stored this time either are remembered, so that keep_unsaved writes
    // them out again together with the page's own.
    kept_left_ = kept.left;
    const std::string file = (data_dir_ / app::kKeptSavesFileName).string();
    if (kept.error) {
        std::error_code ec;
        // An error with nothing left over, while the file exists, means that its contents could
        // not be taken in. keep_unsaved then moves the file aside before writing a new one.
        kept_unreadable_ = kept.left.empty() && std::filesystem::exists(file, ec);
        const std::string title =
            en ? "Unsaved changes were not stored" : "Несохранённые изменения не записаны";
        const std::string message =
            en ? "When Kesa last ended it could not write the library, so it kept what was not "
                 "stored yet in " +
                     file + ". It could not be stored now: " + *kept.error +
                     ". The file is left as it is."
               : "Когда Kesa завершалась в прошлый раз, она не могла записать библиотеку и "
                 "сохранила незаписанное в " +
                     file + ". Записать его сейчас не удалось: " + *kept.error +
                     ". Файл оставлен как есть.";
        platform::show_message_dialog(window_, title, message, platform::MessageKind::Warning,
                                      [](bool) {});
    }
    // Tested apart from the error above, so both dialogs can appear when some saves went into
    // copies and others failed.
    if (!kept.copied.empty()) {
        std::string titles;
        // Joins the quoted titles with commas: A and B become “A”, “B” in English and «A», «B» in
        // Russian.
        for (const std::string& title : kept.copied)
            titles += (titles.empty() ? "" : ", ") + std::string(en ? "“" : "«") + title +
                      (en ? "”" : "»");
        const std::string title =
            en ? "Unsaved changes were stored" : "Несохранённые изменения записаны";
        const std::string message =
            en ? "When Kesa last ended it could not write the library, so it kept what was not "
                 "stored yet and has stored it now. These notes had changed meanwhile, so their "
                 "other version is kept in a copy: " +
                     titles + "."
               : "Когда Kesa завершалась в прошлый раз, она не могла записать библиотеку, "
                 "сохранила незаписанное отдельно и теперь записала его. Эти заметки тем "
                 "временем изменились, поэтому другая их версия сохранена в копии: " +
                     titles + ".";
        platform::show_message_dialog(window_, title, message, platform::MessageKind::Info,
                                      [](bool) {});
    }
}

// The start has failed at this point and no settings are loaded, so the language is read straight
// from the library file. This needs data_dir_, which setup_app sets.
void DesktopShell::show_library_in_use(std::function<void()> closed) {
    const bool en = held_library_language(data_dir_) == "en";
    const std::string title = en ? "The library is in use" : "Библиотека занята";
    const std::string message =
        en ? "Another Kesa, perhaps in another session, is working with the library in " +
                 data_dir_.string() + ". Quit it there, then start Kesa again."
           : "Другая копия Kesa, возможно в другом сеансе, работает с библиотекой в " +
                 data_dir_.string() + ". Закройте её там и запустите Kesa снова.";
    refuse_start(title, message, std::move(closed));
}

void DesktopShell::show_lock_not_a_file(std::function<void()> closed) {
    refuse_over_lock_file("that name is taken by something that is not a regular file",
                          "под этим именем лежит не обычный файл", std::move(closed));
}

void DesktopShell::show_lock_not_opened(std::function<void()> closed) {
    refuse_over_lock_file("it is not allowed to open that file", "у неё нет прав открыть этот файл",
                          std::move(closed));
}

// The sentence is shown as passed in; only the title and the lead follow the language.
void DesktopShell::show_start_failed(const std::string& sentence, std::function<void()> closed) {
    const bool en = held_library_language(data_dir_) == "en";
    const std::string title = en ? "Kesa could not start" : "Не удалось запустить Kesa";
    const std::string lead = en ? "Kesa could not start and ends now."
                                : "Kesa не удалось запустить, программа завершается.";
    refuse_start(title, lead + "\n\n" + sentence, std::move(closed));
}

// Takes the reason in both languages because the language becomes known only here.
void DesktopShell::refuse_over_lock_file(const std::string& reason_en, const std::string& reason_ru,
                                         std::function<void()> closed) {
    const bool en = held_library_language(data_dir_) == "en";
    const std::string lock = (data_dir_ / store::kLibraryLockFileName).string();
    const std::string title = en ? "The library cannot be opened" : "Не удаётся открыть библиотеку";
    const std::string message =
        en ? "Kesa keeps the file " + lock + " so that only one Kesa works with the library, but " +
                 reason_en + ". Remove it, then start Kesa again."
           : "Kesa держит файл " + lock +
                 ", чтобы с библиотекой работала только одна копия Kesa, но " + reason_ru +
                 ". Удалите его и запустите Kesa снова.";
    refuse_start(title, message, std::move(closed));
}

// Shared end of the failed starts. closed runs once the dialog is answered, whatever the answer,
// and must hold a callable. The flag keeps a second launch from bringing up the main window.
void DesktopShell::refuse_start(const std::string& title, const std::string& message,
                                std::function<void()> closed) {
    library_refused_ = true;
    if (window_ != nullptr)
        gtk_widget_hide(GTK_WIDGET(window_));
    // No parent is given, because the main window is hidden or was never created.
    platform::show_message_dialog(nullptr, title, message, platform::MessageKind::Error,
                                  [closed = std::move(closed)](bool) { closed(); });
}

void DesktopShell::warn_lock_unavailable(const std::string& language, const std::string& reason) {
    const bool en = language == "en";
    const std::string title = en ? "The library is not locked" : "Библиотека не заблокирована";
    const std::string message =
        en ? "Kesa could not lock the library in " + data_dir_.string() + " (" + reason +
                 "), so it cannot make sure that it alone works with it. Do not start Kesa on "
                 "this library in another session while it runs here."
           : "Kesa не удалось заблокировать библиотеку в " + data_dir_.string() + " (" + reason +
                 "), поэтому она не может гарантировать, что работает с ней одна. Не запускайте "
                 "Kesa с этой библиотекой в другом сеансе, пока она работает здесь.";
    platform::show_message_dialog(window_, title, message, platform::MessageKind::Warning,
                                  [](bool) {});
}

// Covers a window that is minimized, hidden to the tray or behind others; with no window it does
// nothing.
void DesktopShell::show_main_window() {
    if (window_ == nullptr)
        return;
    gtk_window_deiconify(window_);
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

void DesktopShell::on_second_instance() {
    // A program that only says its library is held has no main window to give.
    if (library_refused_)
        return;
    show_main_window();
}

// The ids are those of tray_menu_items, and one that is not listed here is ignored. A new menu
// item needs a branch here as well.
void DesktopShell::on_tray_menu_event(const std::string& id) {
    if (id == "open") {
        show_main_window();
    } else if (id == "capture") {
        // The window is shown first, since the quick command opens inside the page.
        show_main_window();
        emit(app::kEventOpenQuickCapture, "null");
    } else if (id == "sync") {
        if (state_)
            state_->wake_sync();
    } else if (id == "quit") {
        quit_after_saves();
    }
}

void DesktopShell::on_quick_capture_shortcut() {
    show_main_window();
    emit(app::kEventOpenQuickCapture, "null");
}

// Both paths return true, which tells GTK not to destroy the window: it is either hidden to the
// tray or hidden while the quit runs.
bool DesktopShell::on_main_window_close() {
    bool tray_shown = tray_ && tray_->shown();
    if (tray_shown) {
        // Before the state exists an error stands in for the settings, and close_hides_window
        // treats it like unreadable settings: the window hides to the tray.
        store::DbResult<store::LocalSettings> settings =
            state_ ? store::load_local_settings(*state_->db)
                   : store::DbResult<store::LocalSettings>(
                         std::unexpected(store::DbError{"no library"}));
        if (close_hides_window(tray_shown, settings)) {
            gtk_widget_hide(GTK_WIDGET(window_));
            return true;
        }
    }
    // The page goes with the window, so the window stays (hidden) until the page's saves are in.
    quit_after_saves();
    return true;
}

void DesktopShell::quit_after_saves() {
    // Closing the window and the tray's quit item can both lead here; the flag keeps the timer,
    // the thread and the save rounds from being started twice.
    if (quitting_)
        return;
    quitting_ = true;
    if (window_ != nullptr)
        gtk_widget_hide(GTK_WIDGET(window_));
    // The time limits are set up only when there is both a library and a page, the one case in
    // which save rounds take place.
    if (state_ && page_) {
        using namespace std::chrono;
        // Whatever holds the main thread meanwhile, the program ends within its bound; by then
        // what could not be stored is in the kept saves.
        std::thread([deadline = steady_clock::now() + seconds(kQuitBoundSeconds) -
                                milliseconds(kHardStopBeforeBoundMs)] {
            std::this_thread::sleep_until(deadline);
            std::cerr << kUnstoredLine;
            end_process(kUnstoredStatus);
        }).detach();
        // Runs on the main loop, so it cannot fire while the main thread is blocked; the thread
        // above covers that case. For the last look to come before the hard stop,
        // kLastLookBeforeBoundMs must be larger than kHardStopBeforeBoundMs.
        g_timeout_add(
            kQuitBoundSeconds * 1000 - kLastLookBeforeBoundMs,
            +[](gpointer data) -> gboolean {
                static_cast<DesktopShell*>(data)->last_look();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    save_all_in_page();
}

void DesktopShell::end_quit(int status) {
    // The save rounds and the last look can both arrive here; the first one sets the exit status.
    if (ended_)
        return;
    ended_ = true;
    if (status != 0)
        std::cerr << kUnstoredLine;
    // At once: a slow teardown of the window must not run into the hard stop.
    end_process(status);
}

// One round: write the unsaved changes to the kept file, then ask the page to save. If it answers
// "true" another round starts; any other answer leads to a final keep and the end. A page that
// saves once answers "true" in the first round and something else in the second, and the exit
// status is 0 if nothing is left unsaved.
void DesktopShell::save_all_in_page() {
    // Goes through the call thread and back to the main thread, so the process ends only after the
    // commands queued before have run. If the call thread takes no more calls, it ends directly.
    auto end = [this](int status) {
        // Every call the page sent before runs before this one.
        bool posted = state_ && calls_->post([this, status] {
            platform::post_to_main([this, status] {
                // Once the last look has begun, it decides the status, so this older round must
                // not end the process with its own. The checks further down do the same.
                if (!last_look_)
                    end_quit(status);
            });
        });
        if (!posted)
            end_quit(status);
    };
    if (!state_ || !page_) {
        end(0);
        return;
    }
    // Keeping comes before saving: should the saves hang until the hard stop, the changes are
    // already in the kept file.
    keep_unsaved([this, end](bool) {
        if (last_look_)
            return;
        // The page answers true once what it had to save has its answers; keys that reached it
        // meanwhile are then saved by the next round, which finds nothing more.
        page_->call_function(
            "return typeof window.__KESA_SAVE_ALL__ === \"function\" ? "
            "window.__KESA_SAVE_ALL__() : false;",
            [this, end](platform::CallResult saved) {
                if (last_look_)
                    return;
                if (saved && *saved == "true") {
                    save_all_in_page();
                    return;
                }
                keep_unsaved([this, end](bool stored) {
                    if (!last_look_)
                        end(stored ? 0 : kUnstoredStatus);
                });
            });
    });
}

// Asks the page for its unsaved changes and writes them to the kept file together with those left
// from the start. Needs page_ to be set. done gets true only if the page reports no saves and no
// refusals and nothing was left over; a failed write is merely logged, and done is still called.
void DesktopShell::keep_unsaved(std::function<void(bool)> done) {
    page_->call_function(
        "return typeof window.__KESA_UNSAVED__ === \"function\" ? window.__KESA_UNSAVED__() : "
        "null;",
        [this, done = std::move(done)](platform::CallResult answer) {
            // A page that cannot tell (gone, or one without the call) has nothing to keep.
            Json saves = Json::array();
            bool refused = false;
            if (answer) {
                if (auto unsaved = parse_json(*answer); unsaved && unsaved->is_object()) {
                    if (auto it = unsaved->find("saves"); it != unsaved->end() && it->is_array())
                        saves = *it;
                    // Refusals are counted apart from the saves: {"saves": [], "refused": 1} gives
                    // nothing to write, yet the quit must not count as fully stored.
                    if (auto it = unsaved->find("refused");
                        it != unsaved->end() && it->is_number_integer())
                        refused = it->get<int64_t>() > 0;
                }
            }
            const bool stored = saves.empty() && !refused && kept_left_.empty();
            // Built anew from kept_left_ on each call, so repeated rounds replace the list in the
            // file instead of adding the same saves again.
            Json kept = kept_left_;
            for (Json& save : saves) kept.push_back(std::move(save));
            const std::filesystem::path file = data_dir_ / app::kKeptSavesFileName;
            // The new list takes the same file name, so the unreadable file is first renamed with
            // ".unreadable" added. Clearing the flag makes this happen once, even if the rename
            // fails.
            if (!kept.empty() && kept_unreadable_) {
                std::filesystem::path aside = file;
                aside += ".unreadable";
                std::error_code ec;
                std::filesystem::rename(file, aside, ec);
                kept_unreadable_ = false;
            }
            // A file the start could not read stays until something is to be kept in its place.
            if (!kept.empty() || !kept_unreadable_) {
                if (auto written = app::keep_saves(data_dir_, kept); !written)
                    std::cerr << "Kesa warning: the unsaved changes could not be kept in "
                              << file.string() << ": " << written.error().text << "\n";
            }
            done(stored);
        });
}

// The final attempt shortly before the time limit, run from the timer on the main thread. It takes
// over from any save round still waiting for an answer.
void DesktopShell::last_look() {
    if (ended_)
        return;
    // Set before anything else, so that callbacks of earlier rounds arriving from now on return
    // without ending the process.
    last_look_ = true;
    // A save stuck behind another program's hold gives up, and the saves after it fail at once.
    store::give_up_waiting();
    // Once every call sent before has run and its answer is with the page, no later call runs:
    // what the page then holds unsaved is exactly what the library lacks.
    calls_->post_last([this] {
        platform::post_to_main([this] {
            // Changes still unsaved go into the kept file, and the status tells whether there were
            // any.
            keep_unsaved([this](bool stored) { end_quit(stored ? 0 : kUnstoredStatus); });
        });
    });
}

// Called through the shell hooks with the language to show; without a tray there is nothing to
// update.
void DesktopShell::refresh_tray_menu(const std::string& ui_language) {
    if (tray_)
        tray_->set_menu(platform::tray_menu_items(ui_language));
}

// The payload must already be JSON text, such as "null" for an event without data. With no page
// the event is dropped.
void DesktopShell::emit(std::string_view event, std::string_view payload_json) {
    if (page_)
        page_->emit(event, payload_json);
}

}  // namespace kesa::shell
