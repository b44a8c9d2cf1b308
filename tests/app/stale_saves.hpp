// Saves built on an older version of a note than the stored one: the cases of the command tests
// and of the two-device tests. Each starts from one note, lets the other side change it (a plain
// save, as a pulled edit is stored), then saves the editor's change with the start as its base,
// and says what the note must hold and whether the other side's version goes to a conflict copy.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace kesa::test {

struct StaleSaveFolders {
    std::string moved;  // where the other side moves the note
    std::string mine;   // where the stale save moves it
};

struct StaleSaveCase {
    const char* name;
    std::function<void(Json&)> theirs;    // the other side's edit of the start note
    std::function<void(Json&)> mine;      // the stale save's edit of the start note
    std::function<void(Json&)> expected;  // the start note edited into what the note holds
    bool copy;                            // the other side's version goes to a conflict copy
};

inline Json stale_block(std::string id, std::string text, bool checklist = false) {
    return Json{{"id", std::move(id)}, {"text", std::move(text)}, {"bold", false},
                {"italic", false},     {"checklist", checklist},  {"checked", false},
                {"style", "paragraph"}};
}

// The note every case starts from, as save_note's arguments: a checklist item and a line.
inline Json stale_start(const std::string& id) {
    Json blocks = Json::array({stale_block("milk", "milk", true), stale_block("eggs", "eggs")});
    return Json{{"id", id},
                {"title", "T"},
                {"folderId", nullptr},
                {"pinned", false},
                {"document", Json{{"version", 1}, {"blocks", blocks}}}};
}

// The start note as the base of a save, in the keys the editor sends.
inline Json with_stale_base(Json save, const Json& base) {
    save["baseDocument"] = base["document"];
    save["baseTitle"] = base["title"];
    save["baseFolderId"] = base["folderId"];
    save["basePinned"] = base["pinned"];
    return save;
}

// What a save sends, as a note holds it: for comparing a note with a save's arguments.
inline Json saved_fields(const Json& note) {
    return Json{{"title", note["title"]},
                {"folderId", note["folderId"]},
                {"pinned", note["pinned"]},
                {"blocks", note["document"]["blocks"]}};
}

// The conflict copy of the stored version `theirs` (save_note's arguments), as saved_fields.
inline Json stale_copy_fields(Json theirs) {
    theirs["title"] = theirs["title"].get<std::string>() + " (конфликт)";
    theirs["pinned"] = false;
    return saved_fields(theirs);
}

// The limits a save enforces hold for a note as get_note or save_note answer it.
inline void expect_within_limits(const Json& note) {
    const auto& blocks = note["document"]["blocks"];
    EXPECT_GE(blocks.size(), 1u);
    EXPECT_LE(blocks.size(), 1000u);
    EXPECT_LE(unicode::count_scalars(note["body"].get<std::string>()), 50000u);
}

// n blocks of one side's own added after the start's, each with a line of text.
inline std::function<void(Json&)> stale_add_blocks(std::string side, int n) {
    return [side, n](Json& note) {
        for (int i = 0; i < n; ++i)
            note["document"]["blocks"].push_back(
                stale_block(side + std::to_string(i), side + " line " + std::to_string(i)));
    };
}

// One block of 30000 characters added by one side.
inline std::function<void(Json&)> stale_add_long_block(std::string side) {
    return [side](Json& note) {
        note["document"]["blocks"].push_back(stale_block(side, std::string(30000, side[0])));
    };
}

inline std::vector<StaleSaveCase> stale_save_cases(const StaleSaveFolders& f) {
    auto milk = [](Json& n) -> Json& { return n["document"]["blocks"][0]; };
    auto eggs = [](Json& n) -> Json& { return n["document"]["blocks"][1]; };
    auto nothing = [](Json&) {};
    auto both = [](std::function<void(Json&)> a, std::function<void(Json&)> b) {
        return [a, b](Json& n) {
            a(n);
            b(n);
        };
    };
    auto tick = [milk](Json& n) { milk(n)["checked"] = true; };
    auto retype = [milk](Json& n) { milk(n)["text"] = "milk 2 l"; };
    auto oat = [milk](Json& n) { milk(n)["text"] = "oat milk"; };
    auto eggs_x6 = [eggs](Json& n) { eggs(n)["text"] = "eggs x6"; };
    auto rename = [](std::string title) { return [title](Json& n) { n["title"] = title; }; };
    auto pin = [](Json& n) { n["pinned"] = true; };
    auto move = [](std::string folder) { return [folder](Json& n) { n["folderId"] = folder; }; };
    auto set = [](std::function<Json&(Json&)> block, std::string key, Json value) {
        return [block, key, value](Json& n) { block(n)[key] = value; };
    };

    return {
        {"their tick, my retyping", tick, retype, both(tick, retype), false},
        {"their retyping, my tick", oat, tick, both(oat, tick), false},
        {"both retyped: mine stays", oat, retype, retype, true},
        {"both retyped alike", retype, retype, retype, false},
        {"their title, my line", rename("Shopping"), eggs_x6, both(rename("Shopping"), eggs_x6),
         false},
        {"both renamed: mine stays", rename("Shopping"), rename("Groceries"), rename("Groceries"),
         true},
        {"their pin, my line", pin, eggs_x6, both(pin, eggs_x6), false},
        {"their folder, my line", move(f.moved), eggs_x6, both(move(f.moved), eggs_x6), false},
        {"both moved: mine stays", move(f.moved), move(f.mine), move(f.mine), true},
        {"their checklist, my retyping", set(eggs, "checklist", true), eggs_x6,
         both(set(eggs, "checklist", true), eggs_x6), false},
        {"their bold, my retyping", set(eggs, "bold", true), eggs_x6,
         both(set(eggs, "bold", true), eggs_x6), false},
        {"their retyping, my italic", eggs_x6, set(eggs, "italic", true),
         both(eggs_x6, set(eggs, "italic", true)), false},
        {"their heading, my retyping", set(eggs, "style", "heading"), eggs_x6,
         both(set(eggs, "style", "heading"), eggs_x6), false},
        {"both restyled: mine stays", set(eggs, "style", "heading"), set(eggs, "style", "bullet"),
         set(eggs, "style", "bullet"), true},
        {"their removal, my untouched line", [](Json& n) { n["document"]["blocks"].erase(1); },
         retype,
         [retype](Json& n) {
             retype(n);
             n["document"]["blocks"].erase(1);
         },
         false},
        {"600 blocks added on each side", stale_add_blocks("t", 600), stale_add_blocks("m", 600),
         stale_add_blocks("m", 600), true},
        {"30000 characters added on each side", stale_add_long_block("t"),
         stale_add_long_block("m"), stale_add_long_block("m"), true},
        {"no change of theirs", nothing, eggs_x6, eggs_x6, false},
    };
}

}  // namespace kesa::test
