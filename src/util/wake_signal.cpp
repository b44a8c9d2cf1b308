/*
 * Keeps a notify as one permit under mutex_ until wait_for, wait or arm takes it; while a callback
 * is armed, notify calls that instead, so one notify is not delivered both ways.
 */
#include "util/wake_signal.hpp"

namespace kesa {

void WakeSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        if (armed_) {
            armed_();
            // Emptied after its one call, so a second notify before disarm falls through and
            // leaves a permit for the next wait.
            armed_ = nullptr;
            fired_ = true;
            return;
        }
        permit_ = true;
    }
    cv_.notify_one();
}

bool WakeSignal::arm(std::function<void()> on_notify) {
    std::lock_guard lock(mutex_);
    fired_ = false;
    if (permit_) {
        permit_ = false;
        return true;
    }
    armed_ = std::move(on_notify);
    return false;
}

bool WakeSignal::disarm() {
    std::lock_guard lock(mutex_);
    armed_ = nullptr;
    bool fired = fired_;
    fired_ = false;
    return fired;
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return permit_; })) return false;
    permit_ = false;
    return true;
}

void WakeSignal::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return permit_; });
    permit_ = false;
}

void WakeSignal::clear() {
    std::lock_guard lock(mutex_);
    permit_ = false;
}

}  // namespace kesa
