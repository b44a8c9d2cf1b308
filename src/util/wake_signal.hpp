// WakeSignal: a notify-one signal between commands and a background loop.
//
// A notify given while nobody waits is remembered as one permit (further notifies add nothing);
// the next wait takes it and returns at once. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kesa {

class WakeSignal {
public:
    void notify();

    // Waits until notified or until the timeout passes; true when woken by a notify.
    bool wait_for(std::chrono::milliseconds timeout);

    // Waits until notified.
    void wait();

    // Drops a remembered permit without waiting.
    void clear();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool permit_ = false;
};

}  // namespace kesa
