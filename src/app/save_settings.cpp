#include "app/save_settings.hpp"

#include <string>

#include "sync/sync_meta.hpp"
#include "util/time.hpp"

namespace kesa::app {

std::expected<store::LocalSettings, std::string> save_settings(AppState& state,
                                                               const store::LocalSettings& next) {
    auto loaded = store::load_local_settings(*state.db);
    store::LocalSettings current = loaded ? *loaded : store::default_local_settings();

    // Compared with the entry itself, not only with the stored flag: the default of true would
    // otherwise show as on while no entry was ever written.
    ShellHooks& shell = *state.app.shell;
    bool present = shell.autostart_present();
    if (next.launch_on_startup != current.launch_on_startup || next.launch_on_startup != present) {
        auto applied = shell.set_launch_on_startup(next.launch_on_startup);
        if (!applied && next.launch_on_startup)
            return std::unexpected(applied.error().text);
    }

    auto saved = store::save_local_settings(*state.db, next);
    if (!saved)
        return std::unexpected(store::sql_error_message(saved.error()));

    if (next.birthday_reminder_minutes != current.birthday_reminder_minutes ||
        next.show_note_folders != current.show_note_folders ||
        next.speech_language != current.speech_language) {
        (void)sync::set_sync_meta(*state.db, sync::kMetaLocalPrefsUpdatedAt,
                                  std::to_string(now_unix_millis()));
    }
    if (next.ui_language != current.ui_language)
        shell.refresh_tray_language(next.ui_language);

    state.wake_reminders();
    state.wake_sync();
    return next;
}

}  // namespace kesa::app
