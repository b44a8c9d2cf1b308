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
    return unicode::shorten_scalars(text, kShownLength);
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

namespace {

void keep_in_pass_locked(SyncEngine& engine, std::shared_ptr<const KeptItem> item) {
    auto same = [&](const std::shared_ptr<const KeptItem>& k) {
        return k->entity_type == item->entity_type && k->entity_id == item->entity_id;
    };
    if (std::none_of(engine.kept_items.begin(), engine.kept_items.end(), same))
        engine.kept_items.push_back(std::move(item));
}

// Notes when a refused item that this pass keeps back is offered again.
void note_next_offer_locked(SyncEngine& engine, const RefusedItem& refused) {
    if (!engine.next_refused_offer || refused.next_offer < *engine.next_refused_offer)
        engine.next_refused_offer = refused.next_offer;
}

std::chrono::seconds refusal_delay(int refusals) {
    std::chrono::seconds delay = kFirstRefusalDelay;
    for (int i = 1; i < refusals && delay < kLastRefusalDelay; ++i) delay *= 2;
    return std::min(delay, kLastRefusalDelay);
}

}  // namespace

void start_kept_items(SyncEngine& engine, const store::LocalSettings& settings) {
    const bool offer_all = engine.offer_refused_now.exchange(false);
    std::string binding = settings.server_url + "|" + settings.account_id;
    std::lock_guard lock(engine.kept_mutex);
    engine.kept_items.clear();
    ++engine.kept_pass;
    engine.offer_all_refused = offer_all;
    engine.next_refused_offer.reset();
    if (engine.refused_binding != binding) {
        engine.refused_items.clear();
        engine.refused_binding = std::move(binding);
    }
}

void keep_item(SyncEngine& engine, KeptItem item) {
    auto kept = std::make_shared<const KeptItem>(std::move(item));
    std::lock_guard lock(engine.kept_mutex);
    keep_in_pass_locked(engine, std::move(kept));
}

void refuse_item(SyncEngine& engine, KeptItem item) {
    auto kept = std::make_shared<const KeptItem>(std::move(item));
    const auto now = engine.refusal_clock();
    std::lock_guard lock(engine.kept_mutex);
    RefusedItem& refused = engine.refused_items[{kept->entity_type, kept->entity_id}];
    // The count of refusals in a row belongs to one version of the item.
    if (refused.kept && refused.kept->hash != kept->hash)
        refused.refusals = 0;
    ++refused.refusals;
    refused.next_offer = now + refusal_delay(refused.refusals);
    refused.offered_in_pass = engine.kept_pass;
    refused.kept = kept;
    note_next_offer_locked(engine, refused);
    keep_in_pass_locked(engine, std::move(kept));
}

void forget_refusal(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id) {
    std::lock_guard lock(engine.kept_mutex);
    engine.refused_items.erase({std::string(entity_type), std::string(entity_id)});
    std::erase_if(engine.kept_items, [&](const std::shared_ptr<const KeptItem>& k) {
        return k->entity_type == entity_type && k->entity_id == entity_id;
    });
}

void forget_refusals(SyncEngine& engine) {
    std::lock_guard lock(engine.kept_mutex);
    engine.refused_items.clear();
    engine.kept_items.clear();
    engine.next_refused_offer.reset();
}

Refusal refusal_of(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id,
                   std::string_view hash) {
    const auto now = engine.refusal_clock();
    std::lock_guard lock(engine.kept_mutex);
    auto it = engine.refused_items.find({std::string(entity_type), std::string(entity_id)});
    if (it == engine.refused_items.end())
        return Refusal::None;
    RefusedItem& refused = it->second;
    if (refused.kept->hash != hash) {
        // Changed since it was refused: offered with the others.
        engine.refused_items.erase(it);
        return Refusal::None;
    }
    // Offered once in a pass: a later cycle of the same pass keeps it back.
    if (refused.offered_in_pass != engine.kept_pass &&
        (engine.offer_all_refused || refused.next_offer <= now)) {
        refused.offered_in_pass = engine.kept_pass;
        return Refusal::Due;
    }
    note_next_offer_locked(engine, refused);
    keep_in_pass_locked(engine, refused.kept);
    return Refusal::Waiting;
}

bool refused_item_due(SyncEngine& engine) {
    const auto now = engine.refusal_clock();
    std::lock_guard lock(engine.kept_mutex);
    return engine.next_refused_offer && *engine.next_refused_offer <= now;
}

KeptSummary kept_items_summary(SyncEngine& engine) {
    std::lock_guard lock(engine.kept_mutex);
    KeptSummary summary;
    summary.count = engine.kept_items.size();
    if (engine.kept_items.empty())
        return summary;
    const KeptItem& first = *engine.kept_items.front();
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
