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

    std::shared_ptr<sync::SyncEngine> engine;
    std::mutex reports_mutex;
    std::vector<sync::LibraryChangedPayload> reports;
};

}  // namespace kesa::test
