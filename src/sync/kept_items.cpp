/*
 * Keeps track of changes that stay on this device, decides when a refused one is offered to the
 * server again, and words the status text about them. start_kept_items opens a pass and has to run
 * before the other calls of that pass. Before an offer refusal_of is asked, and the outcome goes
 * back through refuse_item, forget_refusal or doubt_refusals; kept_items_summary then reads the
 * list. Refusals last across passes, while the kept list is rebuilt in each one. All of this lives
 * in engine.refusals under its mutex; only describe_entity reads the database, under the Database
 * lock instead.
 */
#include "sync/kept_items.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "sync/change_items.hpp"
#include "util/unicode.hpp"

namespace kesa::sync {

namespace {

// Long ids and titles are cut to this many code points in a status text.
constexpr size_t kShownLength = 60;

std::string shortened(std::string_view text) {
    return unicode::shorten_scalars(text, kShownLength);
}

// A failed query, a missing row and a blank name all give none, so the caller falls back to the
// id. A usable name is returned untrimmed.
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

// These statuses concern the item that was sent, so sending it again unchanged is unlikely to
// help. Others, such as 401 or 500, do not count as a refusal.
bool is_refusal(const net::ApiError& error) {
    return error.is_server(400) || error.is_server(413) || error.is_server(422);
}

// An entity without a usable name falls through to the last line, so an untitled note with id n1
// becomes: note n1. Attachments have their own fallback to keep the words "voice memo" in place of
// the type name. Since read_name takes the Database lock, do not call this while holding it.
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

// The caller holds record.mutex. The first entry for an entity stays for the whole pass: a later
// one with another reason or hash is dropped, so the count is of entities and not of attempts.
void keep_in_pass_locked(RefusalRecord& record, std::shared_ptr<const KeptItem> item) {
    auto same = [&](const std::shared_ptr<const KeptItem>& k) {
        return k->entity_type == item->entity_type && k->entity_id == item->entity_id;
    };
    if (std::none_of(record.kept.begin(), record.kept.end(), same))
        record.kept.push_back(std::move(item));
}

// Notes when a refused item that this pass keeps back is offered again.
void note_next_offer_locked(RefusalRecord& record, const RefusedItem& refused) {
    // Keeps the earliest time, since one item coming due is enough for refused_item_due.
    if (!record.next_offer || refused.next_offer < *record.next_offer)
        record.next_offer = refused.next_offer;
}

// The first refusal waits kFirstRefusalDelay and each further one doubles it, so the third in a
// row waits four times as long, up to kLastRefusalDelay. The loop stops once the limit is reached,
// so a large count cannot overflow the delay.
std::chrono::seconds refusal_delay(int refusals) {
    std::chrono::seconds delay = kFirstRefusalDelay;
    for (int i = 1; i < refusals && delay < kLastRefusalDelay; ++i) delay *= 2;
    return std::min(delay, kLastRefusalDelay);
}

ItemKey key_of(std::string_view entity_type, std::string_view entity_id) {
    return {std::string(entity_type), std::string(entity_id)};
}

}  // namespace

void start_kept_items(SyncEngine& engine, const store::LocalSettings& settings) {
    std::string binding = settings.server_url + "|" + settings.account_id;
    RefusalRecord& record = engine.refusals;
    std::lock_guard lock(record.mutex);
    record.kept.clear();
    // A new number makes the offered_in_pass marks of earlier passes stale, which allows each
    // refused item one offer again.
    ++record.pass;
    // The request is used up here: it covers this one pass, and one made while the pass runs waits
    // for the next.
    record.offer_all = std::exchange(record.offer_all_next, false);
    // Filled again during the pass by the items that are refused or held back.
    record.next_offer.reset();
    // Refusals were answers of one server to one account; after a change of either they say
    // nothing about the new one.
    if (record.binding != binding) {
        record.refused.clear();
        record.doubtful.clear();
        record.binding = std::move(binding);
    }
}

// Has no effect on a pass already running, because start_kept_items is what picks the flag up.
void offer_refused_at_once(SyncEngine& engine) {
    std::lock_guard lock(engine.refusals.mutex);
    engine.refusals.offer_all_next = true;
}

// Lists the item for this pass only. No refusal is recorded, so there is no delay and refusal_of
// does not hold the item back.
void keep_item(SyncEngine& engine, KeptItem item) {
    auto kept = std::make_shared<const KeptItem>(std::move(item));
    std::lock_guard lock(engine.refusals.mutex);
    keep_in_pass_locked(engine.refusals, std::move(kept));
}

void refuse_item(SyncEngine& engine, KeptItem item) {
    auto kept = std::make_shared<const KeptItem>(std::move(item));
    const auto now = engine.refusal_clock();
    RefusalRecord& record = engine.refusals;
    std::lock_guard lock(record.mutex);
    // Creates an empty entry on the first refusal, with kept still null; hence the null test
    // below.
    RefusedItem& refused = record.refused[{kept->entity_type, kept->entity_id}];
    // The count of refusals in a row belongs to one version of the item.
    if (refused.kept && refused.kept->hash != kept->hash)
        refused.refusals = 0;
    ++refused.refusals;
    refused.next_offer = now + refusal_delay(refused.refusals);
    // Also set here for an item that was never announced by refusal_of, so that a later cycle of
    // this pass does not send it again.
    refused.offered_in_pass = record.pass;
    refused.kept = kept;
    note_next_offer_locked(record, refused);
    keep_in_pass_locked(record, std::move(kept));
}

// Called once the server has the item. It also leaves the kept list, so the status no longer
// counts something that an earlier cycle of the same pass held back.
void forget_refusal(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id) {
    RefusalRecord& record = engine.refusals;
    std::lock_guard lock(record.mutex);
    record.refused.erase(key_of(entity_type, entity_id));
    record.doubtful.erase(key_of(entity_type, entity_id));
    std::erase_if(record.kept, [&](const std::shared_ptr<const KeptItem>& k) {
        return k->entity_type == entity_type && k->entity_id == entity_id;
    });
}

// Drops the refusals, so refusal_of answers None and the items go out with the others without
// waiting. The doubtful mark is what remains; a new refusal does not remove it, only
// forget_refusal, forget_refusals or a change of server or account does.
void doubt_refusals(SyncEngine& engine, const std::vector<ItemKey>& items) {
    RefusalRecord& record = engine.refusals;
    std::lock_guard lock(record.mutex);
    for (const ItemKey& key : items) {
        record.refused.erase(key);
        record.doubtful.insert(key);
        std::erase_if(record.kept, [&](const std::shared_ptr<const KeptItem>& k) {
            return k->entity_type == key.first && k->entity_id == key.second;
        });
    }
}

bool refusal_doubtful(SyncEngine& engine, std::string_view entity_type,
                      std::string_view entity_id) {
    std::lock_guard lock(engine.refusals.mutex);
    return engine.refusals.doubtful.contains(key_of(entity_type, entity_id));
}

// The pass number, the binding and a pending request to offer everything are left as they are.
void forget_refusals(SyncEngine& engine) {
    RefusalRecord& record = engine.refusals;
    std::lock_guard lock(record.mutex);
    record.refused.clear();
    record.doubtful.clear();
    record.kept.clear();
    record.next_offer.reset();
}

// None means there is no refusal of this version, Due that the caller should offer the item now,
// Waiting that it must be skipped. Asking changes the record: Due uses up the one offer of this
// pass, and Waiting puts the item on the kept list, so ask only when ready to act on the answer.
Refusal refusal_of(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id,
                   std::string_view hash) {
    const auto now = engine.refusal_clock();
    RefusalRecord& record = engine.refusals;
    std::lock_guard lock(record.mutex);
    auto it = record.refused.find(key_of(entity_type, entity_id));
    if (it == record.refused.end())
        return Refusal::None;
    RefusedItem& refused = it->second;
    // The refusal belongs to the content that was sent; an edited item has another hash and gets a
    // fresh try at once.
    if (refused.kept->hash != hash) {
        // Changed since it was refused: offered with the others.
        record.refused.erase(it);
        return Refusal::None;
    }
    // Offered once in a pass: a later cycle of the same pass keeps it back.
    if (refused.offered_in_pass != record.pass && (record.offer_all || refused.next_offer <= now)) {
        // Marked before the outcome is known. In pass 7 the first question about a due item gives
        // Due and sets 7 here; a second one in pass 7 gives Waiting, even if the offer failed
        // without an answer.
        refused.offered_in_pass = record.pass;
        return Refusal::Due;
    }
    note_next_offer_locked(record, refused);
    keep_in_pass_locked(record, refused.kept);
    return Refusal::Waiting;
}

// False when nothing was refused or held back since the pass began, because start_kept_items
// clears the time.
bool refused_item_due(SyncEngine& engine) {
    const auto now = engine.refusal_clock();
    std::lock_guard lock(engine.refusals.mutex);
    return engine.refusals.next_offer && *engine.refusals.next_offer <= now;
}

namespace {

// Changes the first byte only. The cast to unsigned char is needed because std::toupper is
// undefined for negative values, which bytes above 127 can be as plain char.
std::string capitalised(std::string label) {
    if (!label.empty())
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

}  // namespace

// Names only the first kept item, as an example for the rest. With three kept and a note first,
// the text reads: 3 changes are kept on this device. Note "Trip": and then its reason. With
// nothing kept the texts stay as a new KeptSummary has them.
KeptSummary kept_items_summary(SyncEngine& engine) {
    std::lock_guard lock(engine.refusals.mutex);
    const auto& kept = engine.refusals.kept;
    KeptSummary summary;
    summary.count = kept.size();
    if (kept.empty())
        return summary;
    const KeptItem& first = *kept.front();
    if (summary.count == 1)
        summary.text =
            fmt::format("{} is kept on this device: {}", capitalised(first.label), first.reason);
    else
        summary.text = fmt::format("{} changes are kept on this device. {}: {}", summary.count,
                                   capitalised(first.label), first.reason);
    // A plain pointer is enough, as the lock keeps the list and its items in place until the
    // return.
    const KeptItem* first_unanswered = nullptr;
    for (const auto& k : kept) {
        if (!k->unanswered)
            continue;
        if (!first_unanswered)
            first_unanswered = k.get();
        ++summary.unanswered;
    }
    // Counted apart from the total: an unanswered item is part of count as well, and this second
    // text is written only when there is at least one.
    if (summary.unanswered == 1)
        summary.unanswered_text =
            fmt::format("the server neither took nor refused {}", first_unanswered->label);
    else if (summary.unanswered > 1)
        summary.unanswered_text =
            fmt::format("the server neither took nor refused {} changes, {} among them",
                        summary.unanswered, first_unanswered->label);
    return summary;
}

}  // namespace kesa::sync
