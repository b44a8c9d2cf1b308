/*
 * Runs posted calls one after another on a single thread. The mutex guards the queue and the flags
 * but is released while a call runs, so others can post meanwhile.
 */
#include "shell/call_thread.hpp"

#include <pthread.h>

namespace kesa::shell {

CallThread::CallThread() : thread_([this] { loop(); }) {}

CallThread::~CallThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool CallThread::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return false;
        queue_.push_back(std::move(call));
    }
    wake_.notify_one();
    return true;
}

bool CallThread::post_last(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    if (stopping_ || last_posted_)
        return false;
    last_posted_ = true;
    queue_.push_back([this, call = std::move(call)] {
        call();
        std::lock_guard lock(mutex_);
        last_ran_ = true;
    });
    wake_.notify_one();
    return true;
}

void CallThread::loop() {
    pthread_setname_np(pthread_self(), "kesa-calls");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // The wait can end with an empty queue only when stopping, so calls already queued are
        // still run before the thread ends.
        if (queue_.empty())
            return;
        auto call = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            call();
        } catch (...) {
            // A call answers its own failures; nothing thrown may end the thread.
        }
        lock.lock();
        // Set by the wrapper that post_last queues; whatever was queued behind it stays unrun.
        if (last_ran_)
            return;
    }
}

}  // namespace kesa::shell
