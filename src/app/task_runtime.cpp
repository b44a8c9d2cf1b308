/*
 * Runs queued functions on three thread pools and closes them without losing accepted work.
 * Posting checks the flag and queues under the shared gate, while close sets the flag under the
 * exclusive one, so each function is either queued before the join or refused.
 */
#include "app/task_runtime.hpp"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>

namespace kesa::app {

TaskRuntime::TaskRuntime(size_t task_threads, size_t blocking_threads, size_t network_threads) {
    open(tasks_, task_threads);
    open(network_, network_threads);
    open(blocking_, blocking_threads);
}

TaskRuntime::~TaskRuntime() {
    shutdown();
}

void TaskRuntime::open(Pool& pool, size_t threads) {
    // A count of 0 becomes 1, since a pool without threads would never run its queue.
    pool.threads = std::make_unique<asio::thread_pool>(threads == 0 ? 1 : threads);
}

bool TaskRuntime::post(Pool& pool, std::function<void()> work) {
    std::shared_lock lock(pool.gate);
    if (pool.closed)
        return false;
    asio::post(*pool.threads, std::move(work));
    return true;
}

void TaskRuntime::close(Pool& pool) {
    {
        // The gate is released before the join: work still running may post to this pool and must
        // get false, not block.
        std::unique_lock lock(pool.gate);
        if (pool.closed)
            return;
        pool.closed = true;
    }
    // Without stop(), join waits until the queue is empty: accepted work is never dropped.
    pool.threads->join();
}

bool TaskRuntime::spawn(std::function<void()> task) {
    return post(tasks_, std::move(task));
}

bool TaskRuntime::spawn_network(std::function<void()> job) {
    return post(network_, std::move(job));
}

bool TaskRuntime::spawn_blocking(std::function<void()> job) {
    return post(blocking_, std::move(job));
}

void TaskRuntime::shutdown() {
    close(tasks_);
    close(network_);
    close(blocking_);
}

}  // namespace kesa::app
