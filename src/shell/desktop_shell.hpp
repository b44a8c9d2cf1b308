// DesktopShell: the running desktop program on GTK — the main window with its page, the tray,
// the global shortcut, the close handler and the single-instance hand-over — and setup_app,
// which builds the application state behind them.
//
// One instance per process, created and used on the GTK main thread only; the services it
// hands to the core (events, notifications, autostart, tray language) are safe from any thread.
// The page's commands run on the shell's call thread, in the order the page sent them.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "config/app_config.hpp"
#include "platform/page_host.hpp"
#include "platform/tray.hpp"
#include "shell/call_thread.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kesa::shell {

class DesktopShell {
  public:
    DesktopShell(GtkApplication* application, const config::Context& context);
    ~DesktopShell();
    DesktopShell(const DesktopShell&) = delete;
    DesktopShell& operator=(const DesktopShell&) = delete;

    // Creates the main window "main" showing the page; it is shown at once.
    void create_main_window();
    // Data folder, application state, tray, shortcut and close handler, in that order.
    std::expected<void, app::SetupError> setup_app();
    // After setup_app found the library held by another program: hides the main window and
    // says so in a dialog in the library's interface language; closed() runs when it is closed.
    void show_library_in_use(std::function<void()> closed);
    // After setup_app found the lock file's name taken by something that is not a regular file:
    // the same, with the lock file to remove.
    void show_lock_not_a_file(std::function<void()> closed);
    // The same for a lock file that it may not open (another user's).
    void show_lock_not_opened(std::function<void()> closed);
    // After setup_app failed for any other reason (a library that cannot be opened): the
    // sentence standard error got, in a dialog.
    void show_start_failed(const std::string& sentence, std::function<void()> closed);

    void show_main_window();
    void on_second_instance();
    void on_tray_menu_event(const std::string& id);
    void on_quick_capture_shortcut();
    // true: the close is prevented and the window hidden, or the program ends once its saves
    // are in (quit_after_saves).
    bool on_main_window_close();
    // Ends the program for good (the window closed without the tray, the tray's "quit", a
    // termination signal): the window goes at once; the page is asked to send what it has not
    // saved yet, and the program ends with status 0 once the page says every save has its answer
    // and every call queued before has run. What the page holds unsaved is kept meanwhile in the
    // data folder's kept saves (kept_saves.hpp), stored at the next start, and the file goes once
    // the saves are in. When the library cannot be written before the end's bound (another
    // program holds it), no save may land any more from a while before it, the kept saves are
    // brought up to date with the page, and the program ends within kQuitBoundSeconds with
    // kUnstoredStatus and a line on standard error; so it does too when the page still holds an
    // edit the library refused for good. Asked again meanwhile, nothing more happens.
    void quit_after_saves();
    static constexpr int kQuitBoundSeconds = 10;
    static constexpr int kUnstoredStatus = 1;
    // The last look leaves time to keep the page's answers; the hard stop, time to end.
    static constexpr int kLastLookBeforeBoundMs = 2000;
    static constexpr int kHardStopBeforeBoundMs = 500;
    static constexpr const char* kUnstoredLine =
        "Kesa warning: ended before every change was stored: what the library could not take "
        "within 10 s is kept beside it and stored at the next start\n";
    void refresh_tray_menu(const std::string& ui_language);
    void emit(std::string_view event, std::string_view payload_json);

    GtkWindow* main_window() const { return window_; }
    platform::PageHost* page() const { return page_.get(); }
    const std::shared_ptr<app::AppState>& state() const { return state_; }

  private:
    void refuse_start(const std::string& title, const std::string& message,
                      std::function<void()> closed);
    // The start is refused over the lock file, for the reason given in each language.
    void refuse_over_lock_file(const std::string& reason_en, const std::string& reason_ru,
                               std::function<void()> closed);
    // The program runs without the library's lock: says why, and what not to do meanwhile.
    void warn_lock_unavailable(const std::string& language, const std::string& reason);
    // What became of the saves kept at the last end: kept for this end when not stored, and said
    // in a dialog when they could not be stored or made a copy.
    void tell_kept_saves(const std::string& language, const app::KeptSavesOutcome& kept);
    // One round of keeping what the page holds unsaved and asking it to save; again while a
    // round found anything to save, then the call thread's queue is run out and the program ends.
    void save_all_in_page();
    // Asks the page what it holds unsaved and keeps it; done(true) when nothing is left unstored.
    void keep_unsaved(std::function<void(bool)> done);
    // Shortly before the bound: no save may land from here on; the kept saves follow the page's
    // last answers, and the program ends.
    void last_look();
    void end_quit(int status);

    GtkApplication* application_;
    const config::Context& context_;
    GtkWindow* window_ = nullptr;
    std::unique_ptr<platform::PageHost> page_;
    std::unique_ptr<platform::Tray> tray_;
    std::shared_ptr<app::AppState> state_;
    std::filesystem::path data_dir_;
    bool library_refused_ = false;
    bool quitting_ = false;
    bool last_look_ = false;
    bool ended_ = false;
    // Kept saves the start could not store, kept again with the page's at the end; whether the
    // start found the file unreadable (it is moved aside before one is written in its place).
    Json kept_left_ = Json::array();
    bool kept_unreadable_ = false;
    std::unique_ptr<CallThread> calls_;
};

}  // namespace kesa::shell
