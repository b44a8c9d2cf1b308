#include "sync/kept_items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "sync/change_items.hpp"
#include "util/unicode.hpp"

namespace kesa::sync {

namespace {

// Long ids and titles are cut to this many code points in a status text.
constexpr size_t kShownLength = 60;

std::string shortened(std::string_view text) {
    const std::string_view kept = unicode::truncate_scalars(text, kShownLength);
    return kept.size() == text.size() ? std::string(text) : std::string(kept) + "…";
}

std::optional<std::string> read_name(store::Database& db, const char* query,
                                     std::string_view entity_id) {
    auto guard = db.lock();
    auto stmt = guard.conn().prepare(query);
    if (!stmt)
        return std::nullopt;
    stmt->bind(1, entity_id);
    auto row = stmt->step();
    if (!row || !*row)
        return std::nullopt;
    std::string name = stmt->text(0);
    if (unicode::trim_white_space(name).empty())
        return std::nullopt;
    return name;
}

}  // namespace

bool refused_for_good(const net::ApiError& error) {
    return error.is_server(400) || error.is_server(413) || error.is_server(422);
}

std::string describe_entity(store::Database& db, std::string_view entity_type,
                            std::string_view entity_id) {
    auto quoted = [](std::string_view what, const std::optional<std::string>& name) {
        return fmt::format("{} \"{}\"", what, shortened(*name));
    };
    if (entity_type == kEntityNote) {
        if (auto title = read_name(db, "SELECT title FROM notes WHERE id=?1", entity_id))
            return quoted("note", title);
    } else if (entity_type == kEntityAttachment) {
        if (auto title = read_name(db,
                                   "SELECT n.title FROM audio_attachments a JOIN notes n ON "
                                   "n.id=a.note_id WHERE a.id=?1",
                                   entity_id))
            return quoted("voice memo in note", title);
        return fmt::format("voice memo {}", shortened(entity_id));
    } else if (entity_type == kEntityFolder) {
        if (auto name = read_name(db, "SELECT name FROM folders WHERE id=?1", entity_id))
            return quoted("folder", name);
    } else if (entity_type == kEntityEvent) {
        if (auto title = read_name(db, "SELECT title FROM events WHERE id=?1", entity_id))
            return quoted("event", title);
    } else if (entity_type == kEntityPreferences) {
        return "the synced preferences";
    }
    return fmt::format("{} {}", shortened(entity_type), shortened(entity_id));
}

void clear_kept_items(SyncEngine& engine) {
    std::lock_guard lock(engine.kept_mutex);
    engine.kept_items.clear();
}

namespace {

void keep_in_pass_locked(SyncEngine& engine, const KeptItem& item) {
    auto same = [&](const KeptItem& k) {
        return k.entity_type == item.entity_type && k.entity_id == item.entity_id;
    };
    if (std::none_of(engine.kept_items.begin(), engine.kept_items.end(), same))
        engine.kept_items.push_back(item);
}

}  // namespace

void keep_item(SyncEngine& engine, KeptItem item, bool for_good) {
    std::lock_guard lock(engine.kept_mutex);
    keep_in_pass_locked(engine, item);
    if (for_good)
        engine.refused_items[{item.entity_type, item.entity_id}] = std::move(item);
}

bool keep_if_refused(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id,
                     std::string_view hash) {
    std::lock_guard lock(engine.kept_mutex);
    auto it = engine.refused_items.find({std::string(entity_type), std::string(entity_id)});
    if (it == engine.refused_items.end())
        return false;
    if (it->second.hash != hash) {
        // Changed since it was refused: offered again.
        engine.refused_items.erase(it);
        return false;
    }
    keep_in_pass_locked(engine, it->second);
    return true;
}

KeptSummary kept_items_summary(SyncEngine& engine) {
    std::lock_guard lock(engine.kept_mutex);
    KeptSummary summary;
    summary.count = engine.kept_items.size();
    if (engine.kept_items.empty())
        return summary;
    const KeptItem& first = engine.kept_items.front();
    std::string label = first.label;
    if (!label.empty())
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    if (summary.count == 1)
        summary.text = fmt::format("{} is kept on this device: {}", label, first.reason);
    else
        summary.text = fmt::format("{} changes are kept on this device. {}: {}", summary.count,
                                   label, first.reason);
    return summary;
}

}  // namespace kesa::sync
