// A hot path timed beside its limit in the same iterations, so that the load of a shared machine
// falls on both alike. Each iteration runs the limit and then ours; the benchmark's own time is
// ours, and the counters give both medians and `ratio`, our median over the limit's. Times are
// the calling thread's CPU time (user and system, so reads from the file cache count): on a
// machine shared by many builds, wall time mostly measures the wait for a core.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace kesa::bench {

inline double median(std::vector<double> samples) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    size_t mid = samples.size() / 2;
    return samples.size() % 2 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

inline double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The seconds a run takes; a callable that returns a double measures itself and gives them.
template <class Run>
double timed(Run& run) {
    if constexpr (std::is_same_v<decltype(run()), double>) {
        return run();
    } else {
        double start = thread_cpu_seconds();
        run();
        return thread_cpu_seconds() - start;
    }
}

// Register with ->UseManualTime().
template <class Ours, class Limit>
void against_limit(benchmark::State& state, Ours&& ours, Limit&& limit) {
    std::vector<double> ours_s, limit_s;
    // Sized once: buffers that grew between runs would pin the runs' freed memory in the heap,
    // so that a trim gave back pages a cold run then faulted in again.
    ours_s.reserve(1 << 16);
    limit_s.reserve(1 << 16);
    for (auto _ : state) {
        limit_s.push_back(timed(limit));
        ours_s.push_back(timed(ours));
        state.SetIterationTime(ours_s.back());
    }
    double o = median(ours_s), l = median(limit_s);
    state.counters["ours_ms"] = o * 1e3;
    state.counters["limit_ms"] = l * 1e3;
    state.counters["ratio"] = l > 0 ? o / l : 0;
}

}  // namespace kesa::bench
