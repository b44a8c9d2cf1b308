// CallThread: the one thread on which the shell delivers the page's commands, so that a long
// call (the whole note list of a large library) never holds the window's painting. Calls run
// one at a time, each to its end, in the order they were posted.
//
// post() is safe from any thread. The destructor lets the calls already posted run, then joins;
// a call posted after that point is dropped without running. After post_last() the thread runs
// nothing beyond that call.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kesa::shell {

class CallThread {
  public:
    CallThread();
    ~CallThread();
    CallThread(const CallThread&) = delete;
    CallThread& operator=(const CallThread&) = delete;

    // false when the thread has stopped; the call is then not run.
    bool post(std::function<void()> call);
    // Runs the call after those posted before it; the calls posted after it are taken but never
    // run (their answers never come), so that nothing the page sends later reaches the library.
    bool post_last(std::function<void()> call);

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool last_posted_ = false;
    bool last_ran_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kesa::shell
