// expand_calendar_range over a library of 1,000 events, 300 of them series: daily, weekly with
// BYDAY, monthly with BYSETPOS and yearly birthdays. The command's answer for a month and a
// year, JSON text included, beside the expansion alone (load, expand, sort); and a month's answer
// written cold, after the allocator gave its free memory back, beside the same written warm.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "calendar/range.hpp"
#include "calendar/time_zones.hpp"
#include "store/schema.hpp"
#include "util/allocator.hpp"

#include "../library.hpp"
#include "../ratio.hpp"

namespace {

using namespace kesa;

struct Library {
    std::filesystem::path dir;
    std::shared_ptr<store::Database> db;

    Library() {
        // As the program's start does.
        settle_allocator();
        dir = bench::make_temp_dir();
        db = store::open_library_database(dir / "data").value();
        calendar::set_computer_zone_for_testing("Europe/Berlin");
        bench::fill_events(*db);
    }
    ~Library() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Library& library() {
    static Library lib;
    return lib;
}

// The command's answer (expansion and JSON text) beside the expansion alone.
void run(benchmark::State& state, const char* from, const char* until) {
    auto& lib = library();
    size_t count = 0;
    kesa::bench::against_limit(
        state,
        [&] {
            auto range = calendar::expand_calendar_range(*lib.db, from, until).value();
            count = range->occurrences.size();
            benchmark::DoNotOptimize(calendar::occurrences_to_json_text(*range));
        },
        [&] { benchmark::DoNotOptimize(calendar::expand_calendar_range(*lib.db, from, until)); });
    state.counters["occurrences"] = static_cast<double>(count);
}

void BM_ExpandMonthJson(benchmark::State& s) {
    run(s, "2025-03-01", "2025-04-01");
}
void BM_ExpandYearJson(benchmark::State& s) {
    run(s, "2025-01-01", "2026-01-01");
}

// A month's answer written cold, after the allocator handed its free memory back (as the page
// host has it do after large answers), beside the same answer written warm: the pages it faults
// in anew are the difference.
void BM_ExpandMonthJsonCold(benchmark::State& state) {
    auto& lib = library();
    auto answer = [&] {
        auto range = calendar::expand_calendar_range(*lib.db, "2025-03-01", "2025-04-01").value();
        benchmark::DoNotOptimize(calendar::occurrences_to_json_text(*range));
    };
    answer();
    kesa::bench::against_limit(
        state,
        [&] {
            release_free_memory();
            return kesa::bench::timed(answer);
        },
        answer);
}

BENCHMARK(BM_ExpandMonthJson)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ExpandMonthJsonCold)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ExpandYearJson)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
