// The sync suites' library: a real database in a temporary data folder, a sync engine over it
// whose library-changed reports are recorded, and helpers for the rows the tests need.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/store_fixture.hpp"
#include "sync/apply_batch.hpp"
#include "sync/change_items.hpp"
#include "sync/sync_engine.hpp"

namespace kesa::test {

class SyncTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        engine = make_engine(nullptr);
    }

    std::shared_ptr<sync::SyncEngine> make_engine(std::shared_ptr<net::ServerClient> client) {
        return sync::new_sync_engine(
            db, std::move(client),
            [this](const sync::LibraryChangedPayload& p) {
                std::lock_guard lock(reports_mutex);
                reports.push_back(p);
            },
            nullptr);
    }

    std::filesystem::path files_dir() const { return db->files_dir(); }

    // Writes a file under the files folder.
    void write_file(const std::string& relative, const std::string& bytes) {
        auto path = files_dir() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    void note(const std::string& id, const std::string& extra_sql = "") {
        sql("INSERT INTO notes(id,title,updated_at) VALUES('" + id + "','t',1)" + extra_sql);
    }

    // A pulled item; payloadHash is what the server computes for the payload.
    static Json pulled(std::string_view type, std::string_view id, int64_t revision,
                       int64_t updated_at, Json payload, std::string origin = "dev-a",
                       std::optional<int64_t> deleted_at = std::nullopt) {
        Json item = Json::object();
        item["entityType"] = std::string(type);
        item["entityId"] = std::string(id);
        item["baseRevision"] = 0;
        item["revision"] = revision;
        item["updatedAt"] = updated_at;
        item["deletedAt"] = deleted_at ? Json(*deleted_at) : Json(nullptr);
        item["originDeviceId"] = std::move(origin);
        item["payloadHash"] = sync::payload_hash(payload, deleted_at);
        item["payload"] = std::move(payload);
        return item;
    }

    // Applies one batch as this device ("dev-b"); expects success.
    void apply(const std::vector<Json>& items, int64_t cursor = 7) {
        auto r = sync::apply_pulled_batch(*engine, items, cursor, kOwnDevice);
        ASSERT_TRUE(r) << r.error();
    }

    // The columns of one sync_state row joined by "|" ("" without a row).
    std::string state_row(const std::string& type, const std::string& id) {
        return scalar("SELECT server_revision||'|'||synced_local_revision||'|'||"
                      "synced_payload_hash||'|'||COALESCE(blob_sha256,'NULL') FROM sync_state "
                      "WHERE entity_type='" + type + "' AND entity_id='" + id + "'");
    }

    static constexpr const char* kOwnDevice = "dev-b";

    std::shared_ptr<sync::SyncEngine> engine;
    std::mutex reports_mutex;
    std::vector<sync::LibraryChangedPayload> reports;
};

}  // namespace kesa::test
