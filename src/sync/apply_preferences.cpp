// The preferences step of a pulled batch: the account's synced preferences taken into the
// settings, or the local ones kept when they were changed here later, with the preferences'
// sync_state row.

#include "store/settings.hpp"
#include "sync/apply_steps.hpp"
#include "sync/change_items.hpp"
#include "sync/payloads.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_status.hpp"
#include "util/error.hpp"

namespace kesa::sync {

namespace {

constexpr int32_t kMaxBirthdayReminderMinutes = 10080;

// Takes the server's values where they are of the right kind and range.
void take_pulled_preferences(store::LocalSettings& settings, const Json& payload) {
    if (auto minutes = pulled_int(payload, "birthdayReminderMinutes");
        minutes && *minutes >= -kMaxBirthdayReminderMinutes &&
        *minutes <= kMaxBirthdayReminderMinutes)
        settings.birthday_reminder_minutes = static_cast<int32_t>(*minutes);
    if (auto show = pulled_bool(payload, "showNoteFolders"))
        settings.show_note_folders = *show;
    if (auto language = pulled_text(payload, "speechLanguage");
        language && (*language == "ru" || *language == "en"))
        settings.speech_language = *language;
}

// The row after the server's preferences were applied: the item's revision as both revisions,
// the hash of the preferences now in the settings.
store::DbResult<void> record_prefs_applied(store::Connection& conn, int64_t revision,
                                           std::string_view settings_hash, int64_t now) {
    return write_sync_state(conn, kEntityPreferences, kPreferencesId, revision, revision,
                            settings_hash, now, std::nullopt);
}

// The row when the local preferences win: the synced local revision kept.
store::DbResult<void> record_prefs_kept(store::Connection& conn, int64_t revision,
                                        int64_t synced_local_revision, std::string_view item_hash,
                                        int64_t now) {
    return write_sync_state(conn, kEntityPreferences, kPreferencesId, revision,
                            synced_local_revision, item_hash, now, std::nullopt);
}

}  // namespace

store::DbResult<void> apply_preferences_item(ApplyContext& ctx, const Json& raw,
                                             ApplyReport& report) {
    if (!raw.contains("payload"))
        return {};
    const int64_t revision = pulled_int(raw, "revision").value_or(1);
    const SyncStateRow* row = find_sync_state(ctx.state, kEntityPreferences, kPreferencesId);
    if (row && row->server_revision >= revision)
        return {};
    store::LocalSettings settings = TRY(store::load_local_settings(ctx.conn));
    const std::string local_hash = payload_hash(preferences_payload(settings), std::nullopt);
    const std::optional<std::string> stamp = TRY(get_sync_meta(ctx.conn, kMetaLocalPrefsUpdatedAt));
    // Without a row nothing was exchanged yet with this account; a change made on this device
    // (before a sign-in, or under another account) still counts and is weighed by its time.
    const bool locally_changed = row ? row->synced_payload_hash != local_hash : stamp.has_value();
    const int64_t local_updated_at = stamp ? parse_i64_text(*stamp).value_or(0) : 0;
    const int64_t updated_at = pulled_int(raw, "updatedAt").value_or(ctx.now);
    const std::string origin = pulled_text(raw, "originDeviceId").value_or("");
    const std::string item_hash = pulled_text(raw, "payloadHash").value_or("");
    const bool server_wins =
        !locally_changed ||
        (origin != ctx.own_device_id &&
         (updated_at > local_updated_at ||
          (updated_at == local_updated_at && device_id_wins(origin, ctx.own_device_id))));
    if (!server_wins)
        return record_prefs_kept(ctx.conn, revision, row ? row->synced_local_revision : 0,
                                 item_hash, ctx.now);
    take_pulled_preferences(settings, raw["payload"]);
    TRY_VOID(store::save_local_settings(ctx.conn, settings));
    // The mark says what this device chose; the account's values have replaced that choice, so
    // after a later account switch they must not go out as this device's own.
    TRY_VOID(ctx.conn.run("DELETE FROM sync_meta WHERE key=?1", kMetaLocalPrefsUpdatedAt));
    TRY_VOID(record_prefs_applied(
        ctx.conn, revision, payload_hash(preferences_payload(settings), std::nullopt), ctx.now));
    report.settings = std::move(settings);
    return {};
}

}  // namespace kesa::sync
