/*
 * Reduces a list of pulled items to one per entity, groups them by type, has them written together
 * with the cursor, and then tells the engine what changed. The sync state and the settings are
 * read first, each under its own short lock, because the write holds the lock for its whole
 * length. The change sets filled during the write are used only once it has succeeded.
 */
#include "sync/apply_batch.hpp"

#include <unordered_map>

#include "store/note_merge.hpp"
#include "store/settings.hpp"
#include "sync/apply_items.hpp"
#include "sync/change_items.hpp"
#include "sync/sync_state.hpp"
#include "util/seam.hpp"
#include "util/time.hpp"

namespace kesa::sync {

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
        // The map holds pointers into `items`, which must stay unchanged until the write is done.
        // An entity at positions 0 and 3 ends up pointing at position 3.
        latest.insert_or_assign(std::move(key), &item);
    }
    PulledGroups groups;
    // The map has no defined order, so items inside a group do not follow the order of the feed.
    // Entity types not named here are dropped.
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
    // A failed settings read does not stop the batch; the suffix is then chosen for an empty
    // language.
    auto settings = store::load_local_settings(db);
    const std::string_view suffix = store::conflict_suffix(settings ? settings->ui_language : "");
    const int64_t now = now_unix_millis();

    std::unordered_set<std::string> changed_notes;
    bool events_changed = false;
    std::optional<store::LocalSettings> applied_settings;
    {
        // The guard ends with this block, so the reports below run without the Database lock.
        auto guard = db.lock();
        auto applied = apply_pulled_items(guard.conn(), groups, *state, own_device_id, now, suffix,
                                          cursor, changed_notes, events_changed, applied_settings);
        if (!applied)
            return std::unexpected(store::sql_error_message(applied.error()));
    }
    // Where a kill test stops the program: the batch is in, nothing has been told yet.
    seam::reach("sync: batch committed");
    if (applied_settings)
        engine.report_settings_changed(*applied_settings);
    if (!changed_notes.empty() || events_changed)
        engine.report_library_changed(
            {std::vector<std::string>(changed_notes.begin(), changed_notes.end()), events_changed});
    return {};
}

}  // namespace kesa::sync
