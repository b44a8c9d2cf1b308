// TaskRuntime: the task pool that runs the task commands and the blocking pool that runs their
// file work, both Asio thread pools.
//
// spawn and spawn_blocking are thread-safe. shutdown stops accepting new work, lets everything
// already accepted run to its end (tasks first, since they may still hand work to the blocking
// pool), and joins the threads; it must not be called from a pool thread. The long-running
// loops do not run here: they have threads of their own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>

namespace asio {
class thread_pool;
}

namespace kesa::app {

class TaskRuntime {
  public:
    TaskRuntime(size_t task_threads, size_t blocking_threads);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues a task; false (and nothing queued) once shut down.
    bool spawn(std::function<void()> task);
    // Queues a job on the blocking pool; false once its pool is shut down.
    bool spawn_blocking(std::function<void()> job);

    void shutdown();

  private:
    struct Pool {
        std::unique_ptr<asio::thread_pool> threads;
        std::shared_mutex gate;  // shared while posting, exclusive while closing
        bool closed = false;
    };
    static bool post(Pool& pool, std::function<void()> work);
    static void close(Pool& pool);

    Pool tasks_;
    Pool blocking_;
};

}  // namespace kesa::app
