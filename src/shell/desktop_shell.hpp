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

    void show_main_window();
    void on_second_instance();
    void on_tray_menu_event(const std::string& id);
    void on_quick_capture_shortcut();
    // true: the close is prevented and the window hidden, or the program ends once its saves
    // are in (quit_after_saves).
    bool on_main_window_close();
    // Ends the program for good (the window closed without the tray, the tray's "quit", a
    // termination signal): the window goes at once; the page is asked to send what it has not
    // saved yet, and the program ends once the page says every save has its answer and every
    // call queued before has run. After kQuitBoundSeconds it ends anyway and says so on standard
    // error. Asked again meanwhile, nothing more happens.
    void quit_after_saves();
    static constexpr int kQuitBoundSeconds = 10;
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
    // One round of asking the page to save; again while a round found anything to save, then
    // the call thread's queue is run out and the program ends.
    void save_all_in_page();

    GtkApplication* application_;
    const config::Context& context_;
    GtkWindow* window_ = nullptr;
    std::unique_ptr<platform::PageHost> page_;
    std::unique_ptr<platform::Tray> tray_;
    std::shared_ptr<app::AppState> state_;
    std::filesystem::path data_dir_;
    bool library_refused_ = false;
    bool quitting_ = false;
    std::unique_ptr<CallThread> calls_;
};

}  // namespace kesa::shell
