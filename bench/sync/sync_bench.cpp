// The initial pull of a library of 10,000 items (1,000 folders, 6,000 notes, 3,000 events) into
// an empty library: over HTTP from the fake server on loopback (pages of 500, batches of 5,000),
// and the same items applied from memory in the same batches, side by side.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "fake_server/fake_server.hpp"
#include "net/net_fixture.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply_batch.hpp"
#include "sync/local_changes.hpp"
#include "sync/sync_pass.hpp"

namespace {

using namespace kesa;

constexpr int kFolders = 1000;
constexpr int kNotes = 6000;
constexpr int kEvents = 3000;

void exec(store::Database& db, const std::string& sql) {
    auto guard = db.lock();
    if (!guard->exec(sql))
        std::abort();
}

// The items as another device would have pushed them: collected from a library of its own.
std::vector<Json> source_items(const std::filesystem::path& dir) {
    auto db = store::open_library_database(dir).value();
    exec(*db, "BEGIN");
    for (int i = 0; i < kFolders; ++i)
        exec(*db, "INSERT INTO folders(id,name,updated_at) VALUES('f" + std::to_string(i) +
                      "','Folder " + std::to_string(i) + "',1000)");
    for (int i = 0; i < kNotes; ++i) {
        const std::string id = "n" + std::to_string(i);
        exec(*db, "INSERT INTO notes(id,title,folder_id,updated_at) VALUES('" + id + "','Note " +
                      std::to_string(i) + "','f" + std::to_string(i % kFolders) + "',1000)");
        exec(*db, "INSERT INTO note_text(note_id,body) VALUES('" + id +
                      "','A few words of the note body, and a second line\nwith more of them')");
    }
    for (int i = 0; i < kEvents; ++i)
        exec(*db, "INSERT INTO events(id,title,date,time,zone,updated_at) VALUES('e" +
                      std::to_string(i) + "','Meeting " + std::to_string(i) +
                      "','2026-12-15','09:30','Europe/Berlin',1000)");
    exec(*db, "COMMIT");
    auto engine = sync::new_sync_engine(db, nullptr, nullptr, nullptr);
    auto changes = sync::collect_local_changes(*engine, store::LocalSettings{}, {}).value();
    std::vector<Json> items;
    for (auto& c : changes)
        if (c.entity_type != "preferences")
            items.push_back(c.item);
    return items;
}

struct Fixture {
    test::NetFixture net;
    store::LocalSettings settings;
    std::vector<Json> served;

    Fixture() {
        ::setenv("XDG_CONFIG_HOME", (net.dir / "config").c_str(), 1);
        settings.server_url = net.server.origin();
        settings.device_id = net.sign_in_device(*net.client);
        settings.account_id = net.server.device(settings.device_id)->account_id;
        for (auto& item : source_items(net.dir / "source"))
            net.server.put_sync_item(settings.account_id, item, "other-device");
        served = net.server.sync_log(settings.account_id);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Times `load` into a fresh, empty library for every iteration; the library's creation and
// removal are not timed. `load` returns an error text, or "" on success.
template <class Load>
void time_initial_load(benchmark::State& state, std::shared_ptr<net::ServerClient> client,
                       Load load) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<test::TempDir>();
        auto db = store::open_library_database(dir->path()).value();
        auto engine = sync::new_sync_engine(db, client, nullptr, nullptr);
        state.ResumeTiming();
        if (std::string error = load(*engine); !error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.PauseTiming();
        engine.reset();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["items"] = static_cast<double>(fixture().served.size());
}

void BM_InitialPullOverHttp(benchmark::State& state) {
    auto& f = fixture();
    time_initial_load(state, f.net.client, [&](sync::SyncEngine& engine) {
        auto pulled = sync::pull_changes(engine, f.settings);
        return pulled ? std::string() : net::format_api_error(pulled.error());
    });
}

// The same items in the batches the pull forms, without HTTP.
void BM_InitialApplyFromMemory(benchmark::State& state) {
    auto& f = fixture();
    time_initial_load(state, nullptr, [&](sync::SyncEngine& engine) {
        for (size_t start = 0; start < f.served.size(); start += sync::kFeedBatchItems) {
            std::vector<Json> batch(
                f.served.begin() + start,
                f.served.begin() + std::min(f.served.size(), start + sync::kFeedBatchItems));
            auto applied = sync::apply_pulled_batch(
                engine, batch, static_cast<int64_t>(start + batch.size()), f.settings.device_id);
            if (!applied)
                return applied.error();
        }
        return std::string();
    });
}

BENCHMARK(BM_InitialPullOverHttp)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_InitialApplyFromMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
