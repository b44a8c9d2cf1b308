// Items this library keeps to itself: changes the server refuses for good (an answer 400, 413 or
// 422 to the item offered alone) and voice memos whose recording is larger than sync carries.
// Such an item no longer holds back the library's other changes: a refused one is left out of
// every later pass of the process until it changes, and the status names what the last pass
// kept and why.
//
// The lists live in the engine behind its kept_mutex; each function takes that lock itself and
// none is called with the Database lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/api_error.hpp"
#include "store/database.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::sync {

// The most a voice memo's recording may hold to be carried: what every device takes in a
// download (and the server in an upload).
inline constexpr uint64_t kCarriedRecordingBytes = 20971520;

// Whether the server's answer refuses what was sent for good, so that sending the same again
// gets the same answer: 400, 413 and 422.
bool refused_for_good(const net::ApiError& error);

// How the status names an entity of the library: `note "Title"`, `voice memo in note "Title"`,
// `folder "Name"`, `event "Title"`, `the synced preferences`; the type and a shortened id when
// the row cannot be read.
std::string describe_entity(store::Database& db, std::string_view entity_type,
                            std::string_view entity_id);

// Starts the running pass's list afresh.
void clear_kept_items(SyncEngine& engine);
// Keeps the item on this device in the running pass; `for_good` keeps it out of later passes
// too, for as long as its hash stays the same.
void keep_item(SyncEngine& engine, KeptItem item, bool for_good);
// True when the item was refused for good with this hash; it is then kept in the running pass.
bool keep_if_refused(SyncEngine& engine, std::string_view entity_type, std::string_view entity_id,
                     std::string_view hash);

// What the last pass kept: how many, and the text that names the first and why (nullopt when
// nothing was kept).
struct KeptSummary {
    uint64_t count = 0;
    std::optional<std::string> text;
};
KeptSummary kept_items_summary(SyncEngine& engine);

}  // namespace kesa::sync
