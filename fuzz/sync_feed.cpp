// The sync change feed as the server answers it: a page of /v1/sync/changes read leniently, the
// entity keys of its items, the server items of push conflicts, and the canonical text and hash
// the engine computes over payloads.

#include "fuzz_support.hpp"
#include "net/json_request.hpp"
#include "sync/change_items.hpp"
#include "sync/push_cycles.hpp"
#include "sync/sync_pass.hpp"

using namespace kesa;

namespace {

void check_canonical(const Json& value) {
    auto again = parse_json(sync::canonical_json(value));
    fuzz::require(again.has_value(), "canonical text reads");
    fuzz::require(*again == sync::sorted_json(value), "canonical text is the sorted value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto answer = net::parse_answer_json(fuzz::as_text(data, size));
    if (!answer)
        return 0;
    check_canonical(*answer);
    sync::FeedPage page = sync::read_feed_page(*answer);
    if (!answer->is_object())
        fuzz::require(page.items.empty() && !page.has_more, "a non-object is an empty last page");
    for (const Json& item : page.items) {
        (void)sync::item_entity_key(item);
        if (const Json* payload = find_member(item, "payload")) {
            std::string hash = sync::payload_hash(*payload, std::nullopt);
            fuzz::require(hash.size() == 64, "a payload hash is SHA-256 hex");
        }
    }
    if (const Json* conflicts = find_member(*answer, "conflicts"))
        for (const Json& item : sync::collect_server_items(*conflicts))
            (void)sync::item_entity_key(item);
    return 0;
}
