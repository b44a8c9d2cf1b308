// The task, network and blocking pools: accepted work always runs, shut-down is clean.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "app/task_runtime.hpp"

namespace kesa::test {
namespace {

TEST(TaskRuntime, ShutdownRunsEveryAcceptedTaskAndJobThenRefusesMore) {
    std::atomic<int> tasks{0};
    std::atomic<int> network{0};
    std::atomic<int> jobs{0};
    {
        app::TaskRuntime runtime(2, 2, 2);
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(runtime.spawn([&] {
                ++tasks;
                // Tasks still hand work on (task → network → blocking) while their pool drains.
                EXPECT_TRUE(runtime.spawn_network([&] {
                    ++network;
                    EXPECT_TRUE(runtime.spawn_blocking([&] { ++jobs; }));
                }));
            }));
        }
        runtime.shutdown();
        EXPECT_EQ(tasks.load(), 100);
        EXPECT_EQ(network.load(), 100);
        EXPECT_EQ(jobs.load(), 100);
        EXPECT_FALSE(runtime.spawn([] {}));
        EXPECT_FALSE(runtime.spawn_network([] {}));
        EXPECT_FALSE(runtime.spawn_blocking([] {}));
        runtime.shutdown();  // a second shutdown is harmless
    }
}

TEST(TaskRuntime, TasksRunAtTheSameTime) {
    app::TaskRuntime runtime(2, 1);
    std::promise<void> first_started;
    std::promise<void> second_done;
    runtime.spawn([&] {
        first_started.set_value();
        second_done.get_future().wait();  // would never end if tasks ran one by one
    });
    first_started.get_future().wait();
    runtime.spawn([&] { second_done.set_value(); });
    runtime.shutdown();
}

TEST(TaskRuntime, NetworkWaitsNeverHoldTheTaskWorkers) {
    app::TaskRuntime runtime(1, 1, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 2; ++i) runtime.spawn_network([released] { released.wait(); });
    std::promise<void> local_ran;
    runtime.spawn([&] { local_ran.set_value(); });
    local_ran.get_future().wait();  // would hang if the waits sat on the task worker
    release.set_value();
    runtime.shutdown();
}

}  // namespace
}  // namespace kesa::test
