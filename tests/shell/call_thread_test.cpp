// The shell's call thread: calls run one at a time, in the order posted, off the posting thread;
// a call that throws does not stop the ones after it; destruction runs what was posted first.
#include "shell/call_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace kesa::shell {
namespace {

TEST(CallThread, RunsInOrderOffTheCallerAndDrainsOnDestruction) {
    std::vector<int> order;
    std::atomic<bool> busy{false};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> on_caller{false};
    auto caller = std::this_thread::get_id();
    {
        CallThread calls;
        for (int i = 0; i < 200; ++i) {
            ASSERT_TRUE(calls.post([&, i] {
                if (busy.exchange(true))
                    overlapped = true;
                if (std::this_thread::get_id() == caller)
                    on_caller = true;
                order.push_back(i);
                busy = false;
                if (i == 3)
                    throw std::runtime_error("a call that throws");
            }));
        }
    }
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_FALSE(on_caller);
    EXPECT_FALSE(overlapped);
}

TEST(CallThread, AnswersWhileTheCallerWaits) {
    CallThread calls;
    std::promise<int> answer;
    ASSERT_TRUE(calls.post([&] { answer.set_value(7); }));
    EXPECT_EQ(answer.get_future().get(), 7);
}

}  // namespace
}  // namespace kesa::shell
