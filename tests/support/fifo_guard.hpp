// A FIFO where a writer expects a file, made for a test that the writer refuses it. Should the
// writer wait on it instead, the guard opens the read end once the bound has passed and drains
// what comes, so the writer goes on and the test fails rather than hangs. rescued() tells whether
// a writer came through that read end (one that waited, or one that opened the FIFO later),
// never whether time passed: on a slow machine the bound may pass while nothing ever waited.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kesa::test {

class FifoGuard {
  public:
    explicit FifoGuard(std::filesystem::path path,
                       std::chrono::seconds bound = std::chrono::seconds(30))
        : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0600) != 0)
            std::abort();
        watcher_ = std::thread([this, bound] { watch(bound); });
    }
    ~FifoGuard() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        watcher_.join();
        if (reader_ >= 0)
            ::close(reader_);
    }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // Whether a writer came through the FIFO. A writer that has finished with it is seen at
    // once: its bytes, or its close, wait at the read end until they are looked at.
    bool rescued() const {
        std::lock_guard lock(mutex_);
        return came_ || (reader_ >= 0 && writer_seen(0));
    }

    // Waits until the bound has passed and the read end is open.
    void wait_until_open() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return opened_; });
    }

  private:
    // With the lock held. Bytes to read, or a writer that has come and gone: Linux reports
    // POLLHUP at a read end only once no writer has the FIFO open and one had it since the read
    // end was opened (one that was waiting in open() then counts too), never for time alone.
    bool writer_seen(int timeout_ms) const {
        pollfd p{reader_, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
    }

    void watch(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, bound, [this] { return stopped_; }))
            return;
        // Opening the read end releases a writer blocked in open().
        reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        opened_ = true;
        changed_.notify_all();
        if (reader_ < 0)
            return;
        char buf[4096];
        while (!stopped_) {
            lock.unlock();
            pollfd p{reader_, POLLIN, 0};
            ::poll(&p, 1, 100);
            lock.lock();
            if (stopped_ || !writer_seen(0))
                continue;
            came_ = true;
            // Drain what the writer sent, so that it never blocks on a full pipe; at the end of
            // its bytes, a fresh read end waits for the next writer without reporting this one.
            if (::read(reader_, buf, sizeof buf) <= 0) {
                ::close(reader_);
                reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (reader_ < 0)
                    return;
            }
        }
    }

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool came_ = false;
    bool opened_ = false;
    int reader_ = -1;
    std::thread watcher_;
};

}  // namespace kesa::test
