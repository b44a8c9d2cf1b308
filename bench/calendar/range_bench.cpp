// expand_calendar_range over a library of 1,000 events, 300 of them series: daily, weekly with
// BYDAY, monthly with BYSETPOS and yearly birthdays. The command's answer for a month and a
// year, JSON text included, beside the expansion alone (load, expand, sort); and a month's answer
// written cold, after the allocator gave its free memory back, beside the same written warm.
// The same month and year again with the timed events in Europe/Moscow and Asia/Tokyo on a
// computer in Moscow: zones whose offset no longer changes, which must convert as fast.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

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
    std::string computer_zone;

    // Without zones the timed events keep the four of the generated calendar; with two, every
    // timed event is in one of them, alternately.
    explicit Library(std::string computer, const char* zone_a = nullptr,
                     const char* zone_b = nullptr)
        : computer_zone(std::move(computer)) {
        // As the program's start does.
        settle_allocator();
        dir = bench::make_temp_dir();
        db = store::open_library_database(dir / "data").value();
        bench::fill_events(*db);
        if (zone_a && zone_b) {
            auto guard = db->lock();
            guard.conn()
                .run(
                    "UPDATE events SET zone=CASE rowid%2 WHEN 0 THEN ?1 ELSE ?2 END "
                    "WHERE zone IS NOT NULL",
                    zone_a, zone_b)
                .value();
        }
    }
    // The process has one computer zone; each benchmark sets its library's.
    Library& in_its_zone() {
        calendar::set_computer_zone_for_testing(computer_zone);
        return *this;
    }
    ~Library() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Library& library() {
    static Library lib("Europe/Berlin");
    return lib.in_its_zone();
}

Library& fixed_zones_library() {
    static Library lib("Europe/Moscow", "Europe/Moscow", "Asia/Tokyo");
    return lib.in_its_zone();
}

// The command's answer (expansion and JSON text) beside the expansion alone.
void run(benchmark::State& state, Library& lib, const char* from, const char* until) {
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
    run(s, library(), "2025-03-01", "2025-04-01");
}
void BM_ExpandYearJson(benchmark::State& s) {
    run(s, library(), "2025-01-01", "2026-01-01");
}
void BM_ExpandMonthJsonFixedZones(benchmark::State& s) {
    run(s, fixed_zones_library(), "2025-03-01", "2025-04-01");
}
void BM_ExpandYearJsonFixedZones(benchmark::State& s) {
    run(s, fixed_zones_library(), "2025-01-01", "2026-01-01");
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
BENCHMARK(BM_ExpandMonthJsonFixedZones)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ExpandYearJsonFixedZones)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
