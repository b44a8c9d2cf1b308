// What the command operations need of the running program: the library, the server client,
// the recorder slot, the two wake signals, the page's events and a way to start a detached
// task. The application builds one from its state for every call; every member may be used
// from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "audio/recording_control.hpp"
#include "net/server_client.hpp"
#include "store/database.hpp"
#include "util/json.hpp"

namespace kesa::commands {

// Every failure of a command operation is its display text.
template <class T>
using CommandResultOr = std::expected<T, std::string>;

struct CommandServices {
    std::shared_ptr<store::Database> db;
    std::shared_ptr<net::ServerClient> net;
    std::shared_ptr<audio::RecorderSlot> recorder;
    std::function<void()> wake_reminders;
    std::function<void()> wake_sync;
    // An event to every listener of the page; failures are dropped.
    std::function<void(std::string_view name, const Json& payload)> emit;
    // Starts a task that outlives the command (a memo's transcription); false when it could
    // not be started.
    std::function<bool(std::function<void()>)> spawn_detached;
    // Waits before a memo's poll; empty: the calling thread sleeps. Tests count the pauses
    // instead of waiting them out.
    std::function<void(std::chrono::milliseconds)> pause;

    void pause_for(std::chrono::milliseconds duration) const {
        if (pause)
            pause(duration);
        else
            std::this_thread::sleep_for(duration);
    }

    void wake_both() const {
        if (wake_reminders)
            wake_reminders();
        if (wake_sync)
            wake_sync();
    }
};

// Runs a query for one command's row (?1 the id) and hands the row to `read`; a missing row is
// the database layer's "Query returned no rows".
template <class Read>
CommandResultOr<void> read_command_row(store::Database& db, std::string_view sql,
                                       std::string_view command_id, Read&& read) {
    auto guard = db.lock();
    auto stmt = guard->prepare(sql);
    if (!stmt)
        return std::unexpected(store::sql_error_message(stmt.error()));
    stmt->bind(1, command_id);
    if (auto row = stmt->expect_row(); !row)
        return std::unexpected(store::sql_error_message(row.error()));
    read(*stmt);
    return {};
}

}  // namespace kesa::commands
