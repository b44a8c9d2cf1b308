// A FIFO where a writer expects a file, made for a test that the writer refuses it. Should the
// writer wait on it instead, the guard opens the read end once the bound has passed and drains
// what comes, so the writer goes on and the test fails (rescued() is true) rather than hangs.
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
    }
    FifoGuard(const FifoGuard&) = delete;
    FifoGuard& operator=(const FifoGuard&) = delete;

    // Whether a writer had to be let through.
    bool rescued() const {
        std::lock_guard lock(mutex_);
        return rescued_;
    }

  private:
    void watch(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, bound, [this] { return stopped_; }))
            return;
        rescued_ = true;
        lock.unlock();
        // Opening the read end releases a writer blocked in open(); reading keeps its writes
        // from filling the pipe.
        int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        char buf[4096];
        for (;;) {
            {
                std::lock_guard stop(mutex_);
                if (stopped_)
                    break;
            }
            pollfd p{fd, POLLIN, 0};
            const int ready = fd >= 0 ? ::poll(&p, 1, 100) : 0;
            if (ready <= 0 || ::read(fd, buf, sizeof buf) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool rescued_ = false;
    std::thread watcher_;
};

}  // namespace kesa::test
