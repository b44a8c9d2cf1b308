// Items this library keeps to itself: changes the server refused (an answer 400, 413 or 422 to
// the item offered alone), changes it neither took nor refused, and voice memos whose recording
// is larger than sync carries. Such an item never holds back the library's other changes, and
// the status names what the last pass kept and why.
//
// A refusal may pass (a proxy during a deploy, a server that changed its mind): a refused item
// is offered again, on its own, 1 minute after the refusal, then after a delay that doubles up
// to an hour; at once after Sync now or a change of the item. A refusal belongs to the server
// and account that made it: signing out, or a pass for another server or account, forgets
// every refusal.
//
// The record lives in the engine (SyncEngine::refusals); each function takes its lock itself and
// none is called with the Database lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/api_error.hpp"
#include "store/database.hpp"
#include "store/settings.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::sync {

// The most a voice memo's recording may hold to be carried: what every device takes in a
// download (and the server in an upload).
inline constexpr uint64_t kCarriedRecordingBytes = 20971520;

// Whether the server's answer refuses what was sent (400, 413 and 422), rather than failing to
// take anything: sending the same again soon is likely to get the same answer, though the
// refusal may pass.
bool is_refusal(const net::ApiError& error);

// How the status names an entity of the library: `note "Title"`, `voice memo in note "Title"`,
// `folder "Name"`, `event "Title"`, `the synced preferences`; the type and a shortened id when
// the row cannot be read.
std::string describe_entity(store::Database& db, std::string_view entity_type,
                            std::string_view entity_id);

inline constexpr std::chrono::seconds kFirstRefusalDelay{60};
inline constexpr std::chrono::seconds kLastRefusalDelay{3600};

// Starts the running pass's list afresh: the pass of these settings, which forgets the
// refusals of another server or account, and offers every refused item at once when Sync now
// asked for it since the last pass.
void start_kept_items(SyncEngine& engine, const store::LocalSettings& settings);
// Sync now: the next pass offers every refused item at once, not after its delay.
void offer_refused_at_once(SyncEngine& engine);
// Keeps the item on this device in the running pass.
void keep_item(SyncEngine& engine, KeptItem item);
// Records that the server refused the item (once more), or answered without taking or refusing
// it (item.unanswered), and keeps it in the running pass.
void refuse_item(SyncEngine& engine, KeptItem item);
// Forgets the item's refusal: the server answered it.
void forget_refusal(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id);
// The running pass was refused whole: the refusals it recorded for these items say nothing
// about them and are forgotten, but the items are not the first a later pass tries alone.
void doubt_refusals(SyncEngine& engine, const std::vector<ItemKey>& items);
// Whether the item was refused alone only in passes the server refused whole.
bool refusal_doubtful(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id);
// Forgets every refusal and what the last pass kept (signing out).
void forget_refusals(SyncEngine& engine);

enum class Refusal {
    None,     // never refused with this hash: offered with the others
    Due,      // refused, and due to be offered again on its own in this pass
    Waiting,  // refused, not yet due: kept in the running pass
};
// Where the item stands; an item changed since its refusal is forgotten (None).
Refusal refusal_of(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id,
                   std::string_view hash);
// Whether an item the last pass kept back is due again.
bool refused_item_due(SyncEngine& engine);

// What the last pass kept: how many, and the text that names the first and why (nullopt when
// nothing was kept); of them, how many the server neither took nor refused, and the text that
// says so (the pass did not finish).
struct KeptSummary {
    uint64_t count = 0;
    std::optional<std::string> text;
    uint64_t unanswered = 0;
    std::optional<std::string> unanswered_text;
};
KeptSummary kept_items_summary(SyncEngine& engine);

}  // namespace kesa::sync
