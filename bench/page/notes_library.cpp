// notes_library <data folder> <notes>: makes the folder a library of that many generated notes
// (bench/library.hpp) whose setup is done and whose language is English; a folder that already
// holds a library is left as it is. Prints {"word":…,"share":…,"few":…,"fewShare":…}: of the most
// frequent words, the one whose search finds the share of the library's notes nearest to 92 %, and
// the one nearest to 3 % (a word in a few thousand of 100,000 notes).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "store/note_list.hpp"
#include "store/schema.hpp"
#include "store/settings.hpp"

#include "../library.hpp"

int main(int argc, char** argv) {
    int notes = -1;
    if (argc == 3) {
        std::string_view count(argv[2]);
        auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), notes);
        if (ec != std::errc() || end != count.data() + count.size())
            notes = -1;
    }
    if (notes < 0) {
        std::fprintf(stderr, "usage: notes_library <data folder> <notes>\n");
        return 2;
    }
    std::filesystem::path data(argv[1]);
    bool made = std::filesystem::exists(data / "kesa.db");
    std::filesystem::create_directories(data);
    auto db = kesa::store::open_library_database(data);
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().text.c_str());
        return 1;
    }
    if (!made) {
        auto settings = kesa::store::default_local_settings();
        settings.setup_completed = true;
        settings.ui_language = "en";
        if (!kesa::store::save_local_settings(**db, settings))
            return 1;
        if (notes > 0)
            kesa::bench::fill_notes(**db, notes);
    }
    // Of the most frequent words, the one whose share of the notes is nearest to `target`.
    auto nearest = [&](double target,
                       size_t ranks) -> std::optional<std::pair<std::string, double>> {
        std::string best;
        double best_share = 0;
        for (size_t rank = 0;
             rank < std::min(ranks, kesa::bench::vocabulary().words.size()) && notes > 0; ++rank) {
            const std::string& word = kesa::bench::vocabulary().words[rank];
            auto guard = (*db)->lock();
            auto stmt =
                guard->prepare("SELECT COUNT(*) FROM note_search WHERE note_search MATCH ?1");
            if (!stmt)
                return std::nullopt;
            stmt->bind_all(kesa::store::build_match_expression(word).value());
            if (!stmt->step())
                return std::nullopt;
            double share = static_cast<double>(stmt->int64(0)) / notes;
            if (best.empty() || std::abs(share - target) < std::abs(best_share - target)) {
                best = word;
                best_share = share;
            }
        }
        return std::pair{best, best_share};
    };
    auto common = nearest(0.92, 24);
    auto few = nearest(0.03, 400);
    if (!common || !few)
        return 1;
    std::printf("{\"word\":\"%s\",\"share\":%.3f,\"few\":\"%s\",\"fewShare\":%.4f}\n",
                common->first.c_str(), common->second, few->first.c_str(), few->second);
    return 0;
}
