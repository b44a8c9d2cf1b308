// The sync loop: the background thread that keeps the library in step while the program
// runs. Without an account (or with sync off) it shows idle or paused and waits 5 s or for a
// wake; when a full run is due it runs one and backs off after a failure (1 s doubling to
// 30 s); otherwise it holds a long poll on the change feed that a wake cuts short at once,
// applies what the poll brings and, after a wake, pauses 120 ms and runs a full pass. A poll
// that brought nothing is followed by the next one no sooner than kLongPollFloor after it was
// sent.
//
// The loop blocks only its own thread: its requests, transfers and waits never occupy the
// command workers. The clock is a parameter so that the waits can be checked without real
// sleeps; the stop token ends the loop at its next wait (and cuts a long poll short).
#pragma once

#include <chrono>
#include <stop_token>

#include "sync/sync_engine.hpp"

namespace kesa::sync {

class SyncLoopClock {
  public:
    virtual ~SyncLoopClock() = default;
    // Waits up to `duration` or until the signal fires; true when woken.
    virtual bool wait(WakeSignal& signal, std::chrono::milliseconds duration,
                      std::stop_token stop) = 0;
    // Waits `duration`; only a stop request ends it early.
    virtual void sleep(std::chrono::milliseconds duration, std::stop_token stop) = 0;
    // The time on which the floor between long polls is measured.
    virtual std::chrono::steady_clock::time_point now() = 0;
};

class SystemSyncLoopClock final : public SyncLoopClock {
  public:
    bool wait(WakeSignal& signal, std::chrono::milliseconds duration,
              std::stop_token stop) override;
    void sleep(std::chrono::milliseconds duration, std::stop_token stop) override;
    std::chrono::steady_clock::time_point now() override;
};

inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kBackoffCap{30000};
inline constexpr std::chrono::milliseconds kSettingsRetry{2000};
inline constexpr std::chrono::milliseconds kIdleWait{5000};
inline constexpr std::chrono::milliseconds kWakePause{120};
// The least time from one long poll to the next when the first brought nothing: a server that
// answers at once, or with a cursor this library cannot take, is asked at most 6 times a
// minute. A wake cuts the wait short.
inline constexpr std::chrono::milliseconds kLongPollFloor{10000};

std::chrono::milliseconds next_backoff(std::chrono::milliseconds backoff);

void run_sync_loop(SyncEngine& engine, std::stop_token stop, SyncLoopClock& clock);

// Starts the loop on its own thread with the system clock, kept in engine.loop: it runs until
// the engine is destroyed, which stops and joins it.
void start_sync_loop(SyncEngine& engine);

}  // namespace kesa::sync
