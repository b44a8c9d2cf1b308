#include "util/wake_signal.hpp"

namespace kesa {

void WakeSignal::notify() {
    {
        std::lock_guard lock(mutex_);
        permit_ = true;
    }
    cv_.notify_one();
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
