// The sync side of the fake server: one store per account with consecutive sequence numbers,
// the change feed with its long poll, push with accept and conflict, device registration, and
// blob deletion refused while a live attachment of the account still names the blob.
#include <botan/hash.h>
#include <botan/hex.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "fake_server/server_api.hpp"

namespace kesa::test {

namespace {

using SyncStore = FakeServer::State::SyncStore;

// The match is exact and case-sensitive, so an item of a type not listed here makes the push
// handler refuse the whole batch.
const char* const kEntityTypes[] = {"folder", "note", "event", "attachment", "preferences"};

bool is_entity_type(const std::string& type) {
    for (const char* t : kEntityTypes)
        if (type == t)
            return true;
    return false;
}

// True for signed and unsigned integers, but not for a number written as 3.0, which the JSON
// library holds as floating point.
bool is_int(const Json& v) {
    return v.is_number_integer();
}

// Sorted by key bytes, compact, UTF-8 unescaped: the same text the client hashes.
nlohmann::json sorted(const Json& value) {
    if (value.is_object()) {
        // nlohmann::json keeps object members in a std::map, so inserting them is what sorts them:
        // {"b":1,"a":2} comes out as {"a":2,"b":1}. Nested objects are sorted by the recursion,
        // while arrays keep their order because it is part of their value.
        nlohmann::json out = nlohmann::json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(*it);
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& v : value) out.push_back(sorted(v));
        return out;
    }
    // Scalars go through text to get from Json to nlohmann::json.
    return nlohmann::json::parse(value.dump());
}

std::string hex_sha256(std::string_view data) {
    auto hash = Botan::HashFunction::create_or_throw("SHA-256");
    hash->update(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    return Botan::hex_encode(hash->final(), false);
}

// Why an item is refused, or "" for a well-formed one.
std::string item_problem(const Json& item) {
    if (!item.is_object())
        return "item is not an object";
    // Tells an absent member (nullptr) from one that is present and null. The pointers lead into
    // item and copy nothing.
    auto member = [&](const char* key) -> const Json* {
        auto it = item.find(key);
        return it == item.end() ? nullptr : &*it;
    };
    const Json* type = member("entityType");
    if (!type || !type->is_string() || !is_entity_type(type->get<std::string>()))
        return "entityType";
    const Json* id = member("entityId");
    // Ids are at most 200 characters here; the feed serves whatever was put into it.
    if (!id || !id->is_string() || id->get<std::string>().empty() ||
        id->get<std::string>().size() > 200)
        return "entityId";
    // Zero is allowed and means that the client knows of no server version yet.
    const Json* base = member("baseRevision");
    if (!base || !is_int(*base) || base->get<int64_t>() < 0)
        return "baseRevision";
    // Required to be at least 1 although push does not store it: append_item overwrites it with
    // the server's revision.
    const Json* revision = member("revision");
    if (!revision || !is_int(*revision) || revision->get<int64_t>() < 1)
        return "revision";
    const Json* updated = member("updatedAt");
    if (!updated || !is_int(*updated) || updated->get<int64_t>() < 0)
        return "updatedAt";
    // The member has to be there even for a live item, which carries null.
    const Json* deleted = member("deletedAt");
    if (!deleted || !(deleted->is_null() || is_int(*deleted)))
        return "deletedAt";
    const Json* payload = member("payload");
    if (!payload || !payload->is_object())
        return "payload";
    return "";
}

// The entity's current item in the store, or null when the store does not hold it.
const Json* current_item(const SyncStore& store, const std::string& type, const std::string& id) {
    auto it = store.current.find({type, id});
    return it == store.current.end() ? nullptr : &store.log[it->second].item;
}

// Appends a served copy of the item (server revision, origin, payload hash); the new seq.
int64_t append_item(SyncStore& store, Json item, const std::string& origin_device_id,
                    std::optional<int64_t> revision) {
    std::pair<std::string, std::string> key{item.value("entityType", ""),
                                            item.value("entityId", "")};
    int64_t current = 0;
    if (auto it = store.current.find(key); it != store.current.end())
        current = store.log[it->second].item.value("revision", int64_t{0});
    item["revision"] = revision.value_or(current + 1);
    item["originDeviceId"] = origin_device_id;
    // A hash that came with the item is kept as it is, so a caller can choose what the feed
    // serves; otherwise it is computed from the payload and the deletion time.
    if (!item.contains("payloadHash")) {
        std::optional<int64_t> deleted;
        if (auto d = item.find("deletedAt"); d != item.end() && d->is_number_integer())
            deleted = d->get<int64_t>();
        item["payloadHash"] =
            FakeServer::sync_payload_hash(item.value("payload", Json::object()), deleted);
    }
    // Entries are only appended, so the entry with seq n sits at index n - 1. The older version
    // stays in the log, and the index in current moves on to the new one.
    const int64_t seq = ++store.seq;
    store.log.push_back({seq, std::move(item)});
    store.current[key] = store.log.size() - 1;
    return seq;
}

// Absent gives nullopt, so the caller can apply a default. Malformed text, a minus sign included,
// gives the lowest int64_t, which the range checks of the feed handler then refuse.
std::optional<int64_t> int_param(const FakeRequest& r, const std::string& name) {
    auto text = r.param(name);
    if (!text)
        return std::nullopt;
    // Eighteen digits stay below the int64_t maximum of about 9.22e18, so stoll cannot overflow.
    if (text->empty() || text->size() > 18)
        return std::numeric_limits<int64_t>::min();
    for (char c : *text)
        if (c < '0' || c > '9')
            return std::numeric_limits<int64_t>::min();
    return std::stoll(*text);
}

}  // namespace

// Hashes the deletion time, a colon and the sorted compact JSON. A live {"b":1,"a":2} gives the
// text :{"a":2,"b":1} and the same payload deleted at 1700 gives 1700:{"a":2,"b":1}, so deleting
// an item changes its hash even if the payload stays.
std::string FakeServer::sync_payload_hash(const Json& payload, std::optional<int64_t> deleted_at) {
    std::string text = deleted_at ? std::to_string(*deleted_at) : std::string();
    text += ":";
    text += sorted(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return hex_sha256(text);
}

// Stores the item without comparing base revisions. An integer revision in the item is used as
// given, which lets a test set an arbitrary one; otherwise the next revision is assigned.
int64_t FakeServer::put_sync_item(const std::string& account_id, Json item,
                                  const std::string& origin_device_id) {
    std::optional<int64_t> revision;
    // Read before the item is moved into append_item.
    if (auto r = item.find("revision"); r != item.end() && r->is_number_integer())
        revision = r->get<int64_t>();
    int64_t seq = 0;
    {
        std::lock_guard lock(state_mutex_);
        seq = append_item(state_->sync[account_id], std::move(item), origin_device_id, revision);
    }
    // Notified after the lock is released, so a woken long poll can take the mutex at once.
    state_->sync_changed.notify_all();
    return seq;
}

// Stores the item only if its baseRevision is the server's current revision, the same rule that
// push applies. On a mismatch the error holds the current item, or null when the entity is not in
// the store.
std::expected<int64_t, Json> FakeServer::put_sync_item_on_base(
    const std::string& account_id, Json item, const std::string& origin_device_id) {
    const Json* base = item.contains("baseRevision") ? &item["baseRevision"] : nullptr;
    // A missing or non-integer base becomes -1, which does not match the 0 that stands for an
    // absent entity.
    const int64_t base_revision = base && is_int(*base) ? base->get<int64_t>() : -1;
    int64_t seq = 0;
    {
        std::lock_guard lock(state_mutex_);
        SyncStore& store = state_->sync[account_id];
        const Json* current =
            current_item(store, item.value("entityType", ""), item.value("entityId", ""));
        const int64_t server_revision = current ? current->value("revision", int64_t{0}) : 0;
        // With the server at 3, a base of 2 is refused and a base of 3 is stored as revision 4. A
        // new entity needs base 0 and becomes revision 1.
        if (base_revision != server_revision)
            return std::unexpected(current ? *current : Json(nullptr));
        seq = append_item(store, std::move(item), origin_device_id, server_revision + 1);
    }
    state_->sync_changed.notify_all();
    return seq;
}

// Returns copies of the whole log in seq order, superseded versions included, so the result stays
// valid after the lock is gone.
std::vector<Json> FakeServer::sync_log(const std::string& account_id) const {
    std::lock_guard lock(state_mutex_);
    std::vector<Json> out;
    auto it = state_->sync.find(account_id);
    if (it != state_->sync.end())
        for (const auto& entry : it->second.log) out.push_back(entry.item);
    return out;
}

std::optional<Json> FakeServer::sync_item(const std::string& account_id, const std::string& type,
                                          const std::string& id) const {
    std::lock_guard lock(state_mutex_);
    auto store = state_->sync.find(account_id);
    if (store == state_->sync.end())
        return std::nullopt;
    auto it = store->second.current.find({type, id});
    if (it == store->second.current.end())
        return std::nullopt;
    return store->second.log[it->second].item;
}

// Zero for an account without a store, which is also the since value that asks for the feed from
// its beginning. The lookup uses find, so asking creates no store.
int64_t FakeServer::sync_head(const std::string& account_id) const {
    std::lock_guard lock(state_mutex_);
    auto it = state_->sync.find(account_id);
    return it == state_->sync.end() ? 0 : it->second.seq;
}

// Applies to long polls that start afterwards; one that is already waiting has worked out its time
// limit.
void FakeServer::set_long_poll_limit(std::chrono::milliseconds limit) {
    std::lock_guard lock(state_mutex_);
    state_->long_poll_limit = limit;
}

void FakeServer::set_push_refusal(PushRefusal refusal) {
    std::lock_guard lock(state_mutex_);
    state_->push_refusal = std::move(refusal);
}

// Replaces the whole set, so an empty one lifts the refusals. A single listed note makes push
// refuse the entire batch.
void FakeServer::set_refused_notes(std::set<std::string> note_ids) {
    std::lock_guard lock(state_mutex_);
    state_->refused_notes = std::move(note_ids);
}

// While on, push answers 200 with both lists empty and stores nothing. It is tested after the
// refused notes and before the refusal callback is run.
void FakeServer::set_push_takes_nothing(bool on) {
    std::lock_guard lock(state_mutex_);
    state_->push_takes_nothing = on;
}

void FakeServer::set_feed_reports_head(bool on) {
    std::lock_guard lock(state_mutex_);
    state_->feed_reports_head = on;
}

void install_sync_api(FakeServer& server) {
    auto& s = server.state();
    auto& m = server.state_mutex();
    FakeServer* srv = &server;

    server.route("PUT", "/v1/accounts/device", [srv, &s, &m](const FakeRequest& r) {
        auto me = srv->authenticate(r);
        if (!me)
            return FakeReply::error(401, "invalid_token");
        Json body = r.json();
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
            !body.contains("platform") || !body["platform"].is_string())
            return FakeReply::error(422, "invalid_request");
        const std::string name = body["name"].get<std::string>();
        if (name.empty() || name.size() > 200)
            return FakeReply::error(422, "invalid_device_name");
        std::lock_guard lock(m);
        // The reference leads into the map, so the assignments below change the stored device, and
        // the answer is read back from it.
        auto& device = s.devices[me->device_id];
        device.name = name;
        device.platform = body["platform"].get<std::string>();
        Json answer{
            {"deviceId", device.device_id}, {"name", device.name}, {"platform", device.platform}};
        return FakeReply::json(200, answer);
    });

    server.route("GET", "/v1/sync/changes", [srv, &s, &m](const FakeRequest& r) {
        auto me = srv->authenticate(r);
        if (!me)
            return FakeReply::error(401, "invalid_token");
        auto since = int_param(r, "since");
        // The defaults apply when a parameter is absent. since has none and is required; wait is
        // in whole seconds.
        auto limit = int_param(r, "limit").value_or(500);
        auto wait = int_param(r, "wait").value_or(0);
        if (!since || *since < 0)
            return FakeReply::error(422, "invalid_since");
        if (limit < 1 || limit > 500)
            return FakeReply::error(422, "invalid_limit");
        if (wait < 0 || wait > 25)
            return FakeReply::error(422, "invalid_wait");

        // A unique_lock, because wait_for has to release the mutex while it sleeps so that a push
        // can get in. It holds the mutex again when it returns, so the log is read under the same
        // lock.
        std::unique_lock lock(m);
        if (wait > 0) {
            // The shorter time wins: wait=10 with a limit of 50 ms sleeps for at most 50 ms.
            // Running out of time is no error and leads to an empty list.
            auto limit_ms =
                std::min<std::chrono::milliseconds>(std::chrono::seconds(wait), s.long_poll_limit);
            s.sync_changed.wait_for(lock, limit_ms, [&] {
                const int64_t head = s.sync[me->account_id].seq;
                // Wakes for a shutdown, for entries past since or, with feed_reports_head on, for
                // a client whose cursor is ahead of the log. A condition that already holds
                // returns without sleeping.
                return s.stopping || head > *since || (s.feed_reports_head && head < *since);
            });
        }
        const SyncStore& store = s.sync[me->account_id];
        Json items = Json::array();
        // The cursor to return if no entry follows. For since 10 and a head of 4 it is 10 normally
        // and 4 with feed_reports_head on, which shows the client that the log is shorter than it
        // believed.
        int64_t cursor = s.feed_reports_head ? std::min(*since, store.seq) : *since;
        bool more = false;
        for (const auto& entry : store.log) {
            if (entry.seq <= *since)
                continue;
            // Tested before adding, so hasMore is set only if a further entry exists. With seqs 1
            // to 3 and limit 2, since=0 gives two items, cursor 2 and true; since=2 then gives the
            // last one and false.
            if (static_cast<int64_t>(items.size()) == limit) {
                more = true;
                break;
            }
            items.push_back(entry.item);
            cursor = entry.seq;
        }
        return FakeReply::json(200, Json{{"items", items}, {"cursor", cursor}, {"hasMore", more}});
    });

    server.route("POST", "/v1/sync/push", [srv, &s, &m](const FakeRequest& r) {
        auto me = srv->authenticate(r);
        if (!me)
            return FakeReply::error(401, "invalid_token");
        Json body = r.json();
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array())
            return FakeReply::error(422, "invalid_request");
        const Json& items = body["items"];
        if (items.empty() || items.size() > 100)
            return FakeReply::error(422, "invalid_item_count");
        // The whole batch is checked before anything is stored, so one malformed item means that
        // none is taken.
        for (const auto& item : items)
            if (auto problem = item_problem(item); !problem.empty())
                return FakeReply::error(422, "invalid_item: " + problem);
        FakeServer::PushRefusal refusal;
        {
            std::lock_guard lock(m);
            // The callback is copied out and run after the lock is released. Run under the mutex,
            // it would deadlock as soon as it called a method such as sync_log, which locks the
            // same mutex.
            refusal = s.push_refusal;
            for (const auto& item : items)
                if (item["entityType"] == "note" &&
                    s.refused_notes.contains(item["entityId"].get<std::string>()))
                    return FakeReply::error(422, "item_refused");
            if (s.push_takes_nothing)
                return FakeReply::json(
                    200, Json{{"accepted", Json::array()}, {"conflicts", Json::array()}});
        }
        if (refusal)
            if (auto refused = refusal(me->account_id, items))
                return *refused;

        Json accepted = Json::array();
        Json conflicts = Json::array();
        {
            std::lock_guard lock(m);
            SyncStore& store = s.sync[me->account_id];
            // Each item is judged alone, against a store that already holds the earlier ones of
            // the batch. If a new note comes twice with base 0, the first becomes revision 1 and
            // the second is a conflict whose serverItem is the first.
            for (const auto& item : items) {
                std::string type = item["entityType"].get<std::string>();
                std::string id = item["entityId"].get<std::string>();
                const Json* current = current_item(store, type, id);
                const int64_t server_revision =
                    current ? current->value("revision", int64_t{0}) : 0;
                if (item["baseRevision"].get<int64_t>() != server_revision) {
                    Json conflict{{"entityType", type}, {"entityId", id}};
                    // Left out when the server does not hold the entity, as when a client sends
                    // base 3 for an unknown id.
                    if (current)
                        conflict["serverItem"] = *current;
                    conflicts.push_back(conflict);
                    continue;
                }
                // May reallocate the log, so current must not be used past this point; the answer
                // is built from the copied server_revision.
                int64_t seq = append_item(store, item, me->device_id, server_revision + 1);
                accepted.push_back(Json{{"entityType", type},
                                        {"entityId", id},
                                        {"revision", server_revision + 1},
                                        {"seq", seq}});
            }
        }
        // Also sent when all items were conflicts; waiting polls then find their condition
        // unchanged and go on sleeping.
        s.sync_changed.notify_all();
        return FakeReply::json(200, Json{{"accepted", accepted}, {"conflicts", conflicts}});
    });

    // Blobs are stored once for everyone; a blob still named by a live attachment of the
    // caller's account stays.
    server.route("DELETE", "/v1/sync/blobs/([^/]+)", [srv, &s, &m](const FakeRequest& r) {
        auto me = srv->authenticate(r);
        if (!me)
            return FakeReply::error(401, "invalid_token");
        const std::string sha = r.captures.at(0);
        std::lock_guard lock(m);
        const SyncStore& store = s.sync[me->account_id];
        // Looks at the latest version of each entity only, so an attachment that has since been
        // deleted or now names another blob no longer holds this one back.
        for (const auto& [key, index] : store.current) {
            const Json& item = store.log[index].item;
            if (key.first != "attachment" || !item.value("deletedAt", Json()).is_null())
                continue;
            const Json payload = item.value("payload", Json::object());
            // Compared as JSON values, so a payload whose audioSha256 is missing or not a string
            // is simply unequal instead of throwing.
            if (payload.value("audioSha256", Json()) == Json(sha))
                return FakeReply::error(409, "blob_in_use");
        }
        // Reached only when no live attachment names the hash; a blob that is named but was never
        // stored therefore answers 409 and not 404.
        if (s.blobs.erase(sha) == 0)
            return FakeReply::error(404, "blob_not_found");
        return FakeReply::empty(204);
    });
}

}  // namespace kesa::test
