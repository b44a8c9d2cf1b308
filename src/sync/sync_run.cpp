#include "sync/sync_run.hpp"

#include "net/server_client.hpp"
#include "sync/kept_items.hpp"
#include "sync/sync_meta.hpp"
#include "sync/sync_pass.hpp"
#include "util/time.hpp"

namespace kesa::sync {

std::optional<SyncPhase> run_target_phase(const store::LocalSettings& settings) {
    // One rule for the full run and the loop, so the same settings never show two phases: a
    // device that is signed out has no account here, whatever the switch says.
    if (settings.account_id.empty() || settings.device_id.empty())
        return SyncPhase::Idle;
    if (!settings.sync_enabled)
        return SyncPhase::Paused;
    if (settings.server_url.empty())
        return SyncPhase::Idle;
    return std::nullopt;
}

std::optional<std::string> chosen_origin(SyncEngine& engine) {
    if (!engine.net())
        return std::nullopt;
    auto choice = engine.net()->server_choice();
    if (!choice)
        return std::nullopt;
    return choice->origin;
}

void publish_synced(SyncEngine& engine) {
    const int64_t now = now_unix_millis();
    (void)set_sync_meta(*engine.db(), kMetaLastSyncAt, std::to_string(now));
    // What the server refuses for good does not make the rest unsynced; it stays shown, with
    // the changes kept here as pending.
    const KeptSummary kept = kept_items_summary(engine);
    SyncStatus status = engine.status_snapshot();
    status.phase = SyncPhase::Synced;
    status.last_synced_at = now;
    status.pending_count = kept.count;
    status.active_origin = chosen_origin(engine);
    status.error = kept.text;
    engine.publish_status(status);
}

namespace {

void publish_target_phase(SyncEngine& engine, SyncPhase target) {
    SyncStatus status = engine.status_snapshot();
    status.phase = target;
    status.pending_count = 0;
    status.active_origin.reset();
    status.error.reset();
    engine.publish_status(status);
}

}  // namespace

net::ApiResult<void> run_sync_now(SyncEngine& engine) {
    std::lock_guard run(engine.run_lock);
    auto settings = store::load_local_settings(*engine.db());
    if (!settings)
        return std::unexpected(local_failure(store::sql_error_message(settings.error())));

    if (auto target = run_target_phase(*settings)) {
        publish_target_phase(engine, *target);
        return {};
    }

    // A reset that did not happen leaves another account's cursor and sync state: a pass on
    // them would write this account's feed under the wrong position and push against it.
    if (auto bound =
            check_account_binding(*engine.db(), settings->server_url, settings->account_id);
        !bound) {
        net::ApiError error = local_failure(store::sql_error_message(bound.error()));
        SyncStatus failed = engine.status_snapshot();
        failed.phase = SyncPhase::Error;
        failed.error = net::format_api_error(error);
        engine.publish_status(failed);
        return std::unexpected(std::move(error));
    }
    SyncStatus syncing = engine.status_snapshot();
    syncing.phase = SyncPhase::Syncing;
    syncing.error.reset();
    engine.publish_status(syncing);

    auto passed = sync_pass(engine, *settings);
    if (!passed) {
        SyncStatus failed = engine.status_snapshot();
        failed.phase = failure_phase(passed.error());
        failed.error = net::format_api_error(passed.error());
        engine.publish_status(failed);
        return passed;
    }
    // Sync switched off or signed out while the pass ran ends it early: what the settings say
    // now is shown, not "synced" over changes that were not pushed.
    if (auto now = store::load_local_settings(*engine.db()))
        if (auto target = run_target_phase(*now)) {
            publish_target_phase(engine, *target);
            return {};
        }
    publish_synced(engine);
    return {};
}

namespace {

// The runner's part of run_triggered_sync, handed back however the runner leaves, also by an
// exception: a flag left set would have every later trigger wait for a runner that is gone.
class TriggerRunner {
  public:
    explicit TriggerRunner(SyncEngine& engine) : engine_(engine) {}
    ~TriggerRunner() {
        if (!running_)
            return;
        std::lock_guard lock(engine_.trigger_mutex);
        engine_.trigger_runner = false;
    }
    TriggerRunner(const TriggerRunner&) = delete;
    TriggerRunner& operator=(const TriggerRunner&) = delete;

    // With trigger_mutex held: under the lock a new trigger checks the flag under, so that no
    // trigger is left waiting for this runner.
    void give_up_locked() {
        engine_.trigger_runner = false;
        running_ = false;
    }

  private:
    SyncEngine& engine_;
    bool running_ = true;
};

}  // namespace

void run_triggered_sync(SyncEngine& engine, std::function<void()> done) {
    {
        std::lock_guard lock(engine.trigger_mutex);
        engine.triggers_waiting.push_back(std::move(done));
        if (engine.trigger_runner)
            return;
        engine.trigger_runner = true;
    }
    TriggerRunner runner(engine);
    while (true) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(engine.trigger_mutex);
            due.swap(engine.triggers_waiting);
            if (due.empty()) {
                runner.give_up_locked();
                return;
            }
        }
        // The run's error shows in the published status; whatever befalls the run or one
        // answer, the other waiting triggers are answered and the next one can run.
        try {
            (void)run_sync_now(engine);
        } catch (...) {
        }
        for (auto& answer : due) {
            try {
                answer();
            } catch (...) {
            }
        }
    }
}

}  // namespace kesa::sync
