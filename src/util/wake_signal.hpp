// WakeSignal: a notify-one signal between commands and a background loop.
//
// A notify given while nobody waits is remembered as one permit (further notifies add nothing);
// the next wait takes it and returns at once. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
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

    // Waiting on something else at the same time (a request, say): arm takes a remembered
    // permit and returns true at once; otherwise the next notify calls on_notify (instead of
    // storing a permit) until disarm, which returns whether it fired. on_notify runs on the
    // notifier's thread with the signal's lock held: it must only signal, never block.
    bool arm(std::function<void()> on_notify);
    bool disarm();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool permit_ = false;
    std::function<void()> armed_;
    bool fired_ = false;
};

}  // namespace kesa
