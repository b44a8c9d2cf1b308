#include "sync/apply_batch.hpp"

#include <unordered_map>

#include "store/settings.hpp"
#include "sync/apply_items.hpp"
#include "sync/apply_steps.hpp"
#include "sync/change_items.hpp"
#include "sync/payloads.hpp"
#include "sync/pulled_values.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_state.hpp"
#include "sync/sync_status.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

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

}  // namespace

std::string_view conflict_suffix(std::string_view ui_language) {
    return ui_language == "en" ? "(conflict)" : "(конфликт)";
}

store::DbResult<void> record_prefs_applied(store::Connection& conn, int64_t revision,
                                           std::string_view settings_hash, int64_t now) {
    return record_prefs_kept(conn, revision, revision, settings_hash, now);
}

store::DbResult<void> record_prefs_kept(store::Connection& conn, int64_t revision,
                                        int64_t synced_local_revision, std::string_view item_hash,
                                        int64_t now) {
    return write_sync_state(conn, kEntityPreferences, kPreferencesId, revision,
                            synced_local_revision, item_hash, now, std::nullopt);
}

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
    const bool locally_changed = row && row->synced_payload_hash != local_hash;
    int64_t local_updated_at = 0;
    if (auto stored = TRY(get_sync_meta(ctx.conn, kMetaLocalPrefsUpdatedAt)))
        local_updated_at = parse_i64_text(*stored).value_or(0);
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
    TRY_VOID(record_prefs_applied(
        ctx.conn, revision, payload_hash(preferences_payload(settings), std::nullopt), ctx.now));
    report.settings = std::move(settings);
    return {};
}

std::expected<void, std::string> apply_pulled_batch(SyncEngine& engine,
                                                    const std::vector<Json>& items,
                                                    int64_t cursor,
                                                    std::string_view own_device_id) {
    store::Database& db = *engine.db();
    // The last item of an entity wins; the map keeps where each survivor stands in the list.
    std::unordered_map<EntityKey, const Json*, EntityKeyHash> latest;
    for (const Json& item : items) {
        EntityKey key = item_entity_key(item);
        if (key.entity_type.empty() || key.entity_id.empty())
            continue;
        latest.insert_or_assign(std::move(key), &item);
    }
    PulledGroups groups;
    for (const auto& [key, item] : latest) {
        if (key.entity_type == kEntityFolder)
            groups.folders.push_back(item);
        else if (key.entity_type == kEntityNote)
            groups.notes.push_back(item);
        else if (key.entity_type == kEntityEvent)
            groups.events.push_back(item);
        else if (key.entity_type == kEntityAttachment)
            groups.attachments.push_back(item);
        else if (key.entity_type == kEntityPreferences && groups.preferences == nullptr)
            groups.preferences = item;
    }

    auto state = read_sync_state(db);
    if (!state)
        return std::unexpected(store::sql_error_message(state.error()));
    auto settings = store::load_local_settings(db);
    const std::string_view suffix = conflict_suffix(settings ? settings->ui_language : "");
    const int64_t now = now_unix_millis();

    std::unordered_set<std::string> changed_notes;
    bool events_changed = false;
    std::optional<store::LocalSettings> applied_settings;
    {
        auto guard = db.lock();
        auto applied = apply_pulled_items(guard.conn(), groups, *state, own_device_id, now, suffix,
                                          cursor, changed_notes, events_changed, applied_settings);
        if (!applied)
            return std::unexpected(store::sql_error_message(applied.error()));
    }
    if (engine.batch_committed_seam)
        engine.batch_committed_seam();
    if (applied_settings)
        engine.report_settings_changed(*applied_settings);
    if (!changed_notes.empty() || events_changed)
        engine.report_library_changed(
            {std::vector<std::string>(changed_notes.begin(), changed_notes.end()), events_changed});
    return {};
}

}  // namespace kesa::sync
