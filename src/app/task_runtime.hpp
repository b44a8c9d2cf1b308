// TaskRuntime: the three Asio thread pools behind the task commands.
//
// - the task pool runs task commands that work locally (database, files through the blocking
//   pool); its few workers must always be free for them;
// - the network pool runs everything that waits on a server: the server's commands (account,
//   health, update check, text and voice commands, sync now) and any background job that talks
//   to the server (a memo's transcription, a sync pass, a long poll). A slow or stalled server
//   then holds network workers only, never the workers local commands need. Use spawn_network
//   for such work and RunMode::Network for such a command; never block a task-pool worker on
//   the network, and never wait on the network from the blocking pool;
// - the blocking pool runs file-heavy work (archives, backups, hashing).
//
// spawn, spawn_network and spawn_blocking are thread-safe. Work may hand further work on:
// task → network → blocking, in that direction only, because shutdown closes the pools in that
// order: it stops accepting new work on a pool, lets everything already accepted there run to
// its end, joins its threads, then goes to the next pool. A network wait that can last long (a
// long poll) must therefore be interruptible by its owner, or shutdown waits for it. shutdown
// must not be called from a pool thread. The long-running loops do not run here: they have
// threads of their own and may spawn network work.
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
    TaskRuntime(size_t task_threads, size_t blocking_threads, size_t network_threads = 8);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Each queues its work; false (and nothing queued) once that pool is shut down.
    bool spawn(std::function<void()> task);
    bool spawn_network(std::function<void()> job);
    bool spawn_blocking(std::function<void()> job);

    void shutdown();

  private:
    struct Pool {
        std::unique_ptr<asio::thread_pool> threads;
        std::shared_mutex gate;  // shared while posting, exclusive while closing
        bool closed = false;
    };
    static void open(Pool& pool, size_t threads);
    static bool post(Pool& pool, std::function<void()> work);
    static void close(Pool& pool);

    Pool tasks_;
    Pool network_;
    Pool blocking_;
};

}  // namespace kesa::app
