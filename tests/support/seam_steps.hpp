// A seam hook for tests that stop a writer at a named point (util/seam.hpp): run in the child of
// a death test, it lets the writer pass each step's point nth - 1 times, moves on to the next
// step at the nth, and at the last one kills the process with SIGKILL (as a kill of the whole
// process group would) or answers an errno that the writer takes as its next step's failure.
#pragma once

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "util/seam.hpp"

namespace kesa::test {

struct SeamStep {
    std::string point;
    int nth = 1;
};

namespace seam_detail {

inline std::vector<SeamStep> steps;
inline size_t at = 0;
inline int seen = 0;
inline int answer = 0;

inline int hook(std::string_view point) {
    if (at >= steps.size() || point != steps[at].point || ++seen < steps[at].nth)
        return 0;
    seen = 0;
    if (++at < steps.size())
        return 0;
    if (answer == 0)
        std::raise(SIGKILL);
    return answer;
}

inline void arm(std::vector<SeamStep> s, int errno_value) {
    steps = std::move(s);
    at = 0;
    seen = 0;
    answer = errno_value;
    seam::set_hook(&hook);
}

}  // namespace seam_detail

inline void kill_at(std::vector<SeamStep> steps) {
    seam_detail::arm(std::move(steps), 0);
}

inline void fail_at(std::vector<SeamStep> steps, int errno_value) {
    seam_detail::arm(std::move(steps), errno_value);
}

inline void clear_seam() {
    seam::set_hook(nullptr);
}

}  // namespace kesa::test
