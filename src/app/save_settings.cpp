/*
 * Puts settings into effect and stores them. The autostart entry comes first, so a failure to
 * write it returns before anything reaches the database; the preference stamp, tray language and
 * loop wakes follow only once the new settings are stored. Both public functions share
 * apply_launch_on_startup: save_settings hands its error to the caller, while
 * apply_stored_launch_on_startup turns it into a stored false.
 */
#include "app/save_settings.hpp"

#include <string>
#include <utility>

#include "sync/sync_meta.hpp"
#include "util/time.hpp"

namespace kesa::app {

namespace {

// Compared with the entry itself, not only with the stored flag: the default of true would
// otherwise show as on while no entry was ever written. Only a failed write is reported.
std::expected<void, Error> apply_launch_on_startup(ShellHooks& shell, bool wanted, bool stored) {
    if (wanted == stored && wanted == shell.autostart_present())
        return {};
    auto applied = shell.set_launch_on_startup(wanted);
    if (!applied && wanted)
        return applied;
    return {};
}

}  // namespace

std::expected<store::LocalSettings, std::string> save_settings(AppState& state,
                                                               const store::LocalSettings& next) {
    // Settings that cannot be loaded count as the defaults, so the comparisons below still have a
    // base and the save goes on.
    auto loaded = store::load_local_settings(*state.db);
    store::LocalSettings current = loaded ? *loaded : store::default_local_settings();

    ShellHooks& shell = *state.app.shell;
    if (auto applied =
            apply_launch_on_startup(shell, next.launch_on_startup, current.launch_on_startup);
        !applied)
        return std::unexpected(applied.error().text);

    auto saved = store::save_local_settings(*state.db, next);
    if (!saved)
        return std::unexpected(store::sql_error_message(saved.error()));

    // Only a change to one of these three moves the stamp; saving equal values, or just another
    // ui_language, leaves it alone.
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

std::optional<store::LocalSettings> apply_stored_launch_on_startup(AppState& state) {
    auto settings = store::load_local_settings(*state.db);
    if (!settings)
        return std::nullopt;
    const bool wanted = settings->launch_on_startup;
    // Passing wanted as the stored value too leaves the entry's presence as the only test. A
    // wanted of false always returns here, because a failed removal is not reported.
    if (apply_launch_on_startup(*state.app.shell, wanted, wanted))
        return std::nullopt;
    settings->launch_on_startup = false;
    if (!store::save_local_settings(*state.db, *settings))
        return std::nullopt;
    return std::move(*settings);
}

}  // namespace kesa::app
