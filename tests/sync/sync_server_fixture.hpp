// A library signed in to an account on the fake server: the SyncTest library with a real
// server client, settings stored for the account, and the statuses the engine publishes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fake_server/fake_server.hpp"
#include "net/net_fixture.hpp"
#include "store/settings.hpp"
#include "sync_fixture.hpp"

namespace kesa::test {

// A new note as another device pushes it, for put_sync_item.
inline Json other_note(const std::string& id) {
    return Json{{"entityType", "note"}, {"entityId", id},       {"baseRevision", 0},
                {"updatedAt", 5},       {"deletedAt", nullptr}, {"payload", {{"id", id}}}};
}

class SyncServerTest : public SyncTest {
  protected:
    void SetUp() override {
        SyncTest::SetUp();
        settings.server_url = net.server.origin();
        settings.device_id = net.sign_in_device(*net.client);
        settings.account_id = net.server.device(settings.device_id)->account_id;
        settings.device_name = "Desk";
        account_id = settings.account_id;
        ASSERT_TRUE(store::save_local_settings(*db, settings));
        engine = sync::new_sync_engine(
            db, net.client,
            [this](const sync::LibraryChangedPayload& p) {
                std::lock_guard lock(reports_mutex);
                reports.push_back(p);
            },
            [this](sync::SyncStatus s) {
                std::lock_guard lock(status_mutex);
                published.push_back(std::move(s));
            });
    }

    std::vector<sync::SyncStatus> statuses() {
        std::lock_guard lock(status_mutex);
        return published;
    }
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (const auto& s : statuses()) out.emplace_back(sync::sync_phase_text(s.phase));
        return out;
    }

    NetFixture net;
    store::LocalSettings settings;
    std::string account_id;
    std::mutex status_mutex;
    std::vector<sync::SyncStatus> published;
};

}  // namespace kesa::test
