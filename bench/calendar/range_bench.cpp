// expand_calendar_range over a library of 1,000 events, 300 of them series: daily, weekly with
// BYDAY, monthly with BYSETPOS and yearly birthdays. Measures the command body (load, expand,
// sort) for a month and a year, and the same with the JSON answer.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <cstdlib>
#include <filesystem>

#include "calendar/range.hpp"
#include "calendar/time_zones.hpp"
#include "store/schema.hpp"

namespace {

using namespace kesa;

struct Library {
    std::filesystem::path dir;
    std::shared_ptr<store::Database> db;

    Library() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kesa-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        dir = pattern;
        db = store::open_library_database(dir / "data").value();
        calendar::set_computer_zone_for_testing("Europe/Berlin");
        fill();
    }
    ~Library() {
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void fill() {
        static const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", "UTC"};
        auto guard = db->lock();
        auto& conn = guard.conn();
        auto tx = store::Transaction::begin(conn).value();
        auto insert = [&](int i, std::string date, std::optional<std::string> time,
                          std::optional<std::string> rrule, std::string kind) {
            std::optional<std::string> zone;
            if (time)
                zone = zones[i % 4];
            conn.run(
                    "INSERT INTO events(id,title,date,time,zone,duration_minutes,rrule,kind,"
                    "reminder_minutes,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,15,1)",
                    fmt::format("ev-{:04}", i), fmt::format("Event {}", i), date, time, zone,
                    30 + (i % 5) * 60, rrule, kind)
                .value();
        };
        int i = 0;
        for (int k = 0; k < 75; ++k, ++i)
            insert(i, fmt::format("20{:02}-01-{:02}", 15 + k % 10, 1 + k % 28),
                   fmt::format("{:02}:30", 7 + k % 12), "FREQ=DAILY", "EVENT");
        for (int k = 0; k < 75; ++k, ++i)
            insert(i, fmt::format("2018-{:02}-{:02}", 1 + k % 12, 1 + k % 28),
                   fmt::format("{:02}:00", 8 + k % 10), "FREQ=WEEKLY;BYDAY=MO,WE,FR", "EVENT");
        for (int k = 0; k < 75; ++k, ++i)
            insert(i, fmt::format("2020-{:02}-01", 1 + k % 12), std::nullopt,
                   "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "EVENT");
        for (int k = 0; k < 75; ++k, ++i)
            insert(i, fmt::format("19{:02}-{:02}-{:02}", 50 + k % 50, 1 + k % 12, 1 + k % 28),
                   std::nullopt, "FREQ=YEARLY", "BIRTHDAY");
        for (; i < 1000; ++i)
            insert(
                i, fmt::format("{}-{:02}-{:02}", 2023 + i % 4, 1 + i % 12, 1 + i % 28),
                i % 3 ? std::optional<std::string>(fmt::format("{:02}:15", i % 24)) : std::nullopt,
                std::nullopt, "EVENT");
        tx.commit().value();
    }
};

Library& library() {
    static Library lib;
    return lib;
}

void run(benchmark::State& state, const char* from, const char* until, bool json) {
    auto& lib = library();
    size_t count = 0;
    for (auto _ : state) {
        auto range = calendar::expand_calendar_range(*lib.db, from, until).value();
        count = range->occurrences.size();
        if (json) {
            auto text = calendar::occurrences_to_json_text(*range);
            benchmark::DoNotOptimize(text);
        }
        benchmark::DoNotOptimize(range);
    }
    state.counters["occurrences"] = static_cast<double>(count);
}

void BM_ExpandMonth(benchmark::State& s) {
    run(s, "2025-03-01", "2025-04-01", false);
}
void BM_ExpandYear(benchmark::State& s) {
    run(s, "2025-01-01", "2026-01-01", false);
}
void BM_ExpandMonthJson(benchmark::State& s) {
    run(s, "2025-03-01", "2025-04-01", true);
}
void BM_ExpandYearJson(benchmark::State& s) {
    run(s, "2025-01-01", "2026-01-01", true);
}

BENCHMARK(BM_ExpandMonth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandYear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandMonthJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandYearJson)->Unit(benchmark::kMillisecond);

}  // namespace
