// The block merge of a note edited in two places, and the conflict copy's title.

#include <gtest/gtest.h>

#include "store/note_merge.hpp"

namespace kesa::test {
namespace {

using store::NoteDocument;
using store::TextBlock;

TextBlock block(std::string id, std::string text, bool checklist = false, bool checked = false) {
    TextBlock b;
    b.id = std::move(id);
    b.text = std::move(text);
    b.checklist = checklist;
    b.checked = checked;
    return b;
}

NoteDocument doc(std::vector<TextBlock> blocks) {
    return NoteDocument{1, std::move(blocks)};
}

std::string ids_and_texts(const NoteDocument& d) {
    std::string out;
    for (const auto& b : d.blocks) out += b.id + "=" + b.text + (b.checked ? "[x]" : "") + ";";
    return out;
}

TEST(NoteMerge, BlocksMergeByIdWithTheWinnersOrderFirst) {
    TextBlock bold = block("b", "same");
    bold.bold = true;
    bold.style = "heading";
    const struct {
        const char* name;
        NoteDocument winner, loser;
        const char* merged;
        bool conflict;
    } cases[] = {
        {"same text, checklist checked on either side",
         doc({block("a", "milk", true, false), block("b", "eggs", true, true)}),
         doc({block("a", "milk", true, true), block("b", "eggs", true, false)}),
         "a=milk[x];b=eggs[x];", false},
        {"different text: the winner's stays",
         doc({block("a", "winner text")}), doc({block("a", "loser text")}), "a=winner text;", true},
        {"an added block on the losing side is appended",
         doc({block("a", "x")}), doc({block("a", "x"), block("n", "new")}), "a=x;n=new;", false},
        {"a block the winner deleted comes back unless blank",
         doc({block("a", "x")}), doc({block("gone", "kept"), block("blank", " \t\u00a0"), block("a", "x")}),
         "a=x;gone=kept;", false},
        {"two losing blocks of one id that the winner lacks are both kept",
         doc({block("a", "x")}), doc({block("d", "one"), block("d", "two")}), "a=x;d=one;d=two;",
         false},
        {"the later of two losing blocks of one id is compared",
         doc({block("a", "x")}), doc({block("a", "y"), block("a", "x")}), "a=x;", false},
        {"only the text decides a conflict", doc({bold}), doc({block("b", "same")}), "b=same;",
         false},
    };
    for (const auto& c : cases) {
        auto merged = store::merge_note_documents(c.winner, c.loser);
        EXPECT_EQ(ids_and_texts(merged.document), c.merged) << c.name;
        EXPECT_EQ(merged.conflict, c.conflict) << c.name;
        EXPECT_EQ(merged.document.version, 1) << c.name;
    }
    // The winner's other fields are kept.
    auto merged = store::merge_note_documents(doc({bold}), doc({block("b", "same")}));
    EXPECT_TRUE(merged.document.blocks[0].bold);
    EXPECT_EQ(merged.document.blocks[0].style, "heading");
}

// A merge the save's limits would refuse keeps the winner whole; the loser goes to the copy.
TEST(NoteMerge, AMergeBeyondTheLimitsKeepsTheWinnerAndRaisesTheCopy) {
    std::vector<TextBlock> full;
    for (int i = 0; i < 1000; ++i) full.push_back(block("w" + std::to_string(i), "t"));
    auto merged = store::merge_note_documents(doc(full), doc({block("extra", "lost")}));
    ASSERT_EQ(merged.document.blocks.size(), 1000u);
    EXPECT_EQ(merged.document.blocks.back().id, "w999");
    EXPECT_TRUE(merged.conflict);

    const NoteDocument base = doc({block("a", "alpha")});
    const struct {
        const char* name;
        NoteDocument winner, loser;
        bool beyond;
    } cases[] = {
        {"601 blocks on each side", doc(std::vector<TextBlock>(601, block("w", "w"))),
         doc(std::vector<TextBlock>(601, block("l", "l"))), true},
        {"1000 blocks together", doc(std::vector<TextBlock>(500, block("w", "w"))),
         doc(std::vector<TextBlock>(500, block("l", "l"))), false},
        {"30000 characters on each side",
         doc({block("a", "alpha"), block("w", std::string(30000, 'w'))}),
         doc({block("a", "alpha"), block("l", std::string(30000, 'l'))}), true},
        {"50000 characters together",
         doc({block("a", "alpha"), block("w", std::string(25000, 'w'))}),
         doc({block("a", "alpha"), block("l", std::string(50000 - 25000 - 5 - 2, 'l'))}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& m : {store::merge_note_documents(c.winner, c.loser),
                              store::merge_save_onto_stored(base, c.winner, c.loser)}) {
            EXPECT_EQ(m.conflict, c.beyond);
            EXPECT_EQ(m.document.blocks == c.winner.blocks, c.beyond);
            EXPECT_LE(m.document.blocks.size(), 1000u);
            EXPECT_LE(store::join_block_texts(m.document.blocks).size(), 50000u);
        }
    }
}

// A save built on `base` meets a stored document that changed since.
TEST(NoteMerge, ASaveMergesOntoTheStoredDocumentByWhatEachSideChanged) {
    TextBlock bold_beta = block("b", "beta");
    bold_beta.bold = true;
    const NoteDocument base = doc({block("a", "alpha"), block("b", "beta")});
    const struct {
        const char* name;
        NoteDocument saved, stored;
        const char* merged;
        bool conflict;
    } cases[] = {
        {"each side typed in its own block",
         doc({block("a", "alpha one"), block("b", "beta")}),
         doc({block("a", "alpha"), block("b", "beta from the phone")}),
         "a=alpha one;b=beta from the phone;", false},
        {"both typed in one block: the save's text stays",
         doc({block("a", "alpha"), block("b", "beta here")}),
         doc({block("a", "alpha"), block("b", "beta there")}), "a=alpha;b=beta here;", true},
        {"both typed the same", doc({block("a", "alpha"), block("b", "beta!")}),
         doc({block("a", "alpha"), block("b", "beta!")}), "a=alpha;b=beta!;", false},
        {"a block added on the stored side is appended",
         doc({block("a", "alpha one"), block("b", "beta")}),
         doc({block("a", "alpha"), block("b", "beta"), block("c", "gamma")}),
         "a=alpha one;b=beta;c=gamma;", false},
        {"a block the save removed stays removed",
         doc({block("a", "alpha beta")}), doc({block("a", "alpha"), block("b", "beta")}),
         "a=alpha beta;", false},
        {"a block the save removed but the stored side changed comes back",
         doc({block("a", "alpha")}), doc({block("a", "alpha"), block("b", "beta changed")}),
         "a=alpha;b=beta changed;", false},
        {"a block the stored side removed and the save left is gone",
         doc({block("a", "alpha one"), block("b", "beta")}), doc({block("a", "alpha")}),
         "a=alpha one;", false},
        {"a block the stored side removed and the save typed in is kept",
         doc({block("a", "alpha"), block("b", "beta one")}), doc({block("a", "alpha")}),
         "a=alpha;b=beta one;", false},
        {"a block the save split off stays after its block",
         doc({block("a", "al"), block("n", "pha"), block("b", "beta")}),
         doc({block("a", "alpha"), block("b", "beta from the phone")}),
         "a=al;n=pha;b=beta from the phone;", false},
        {"a restyled block keeps the save's look and the stored text when that is the base's",
         doc({block("a", "alpha"), bold_beta}), doc({block("a", "alpha two"), block("b", "beta")}),
         "a=alpha two;b=beta;", false},
    };
    for (const auto& c : cases) {
        auto merged = store::merge_save_onto_stored(base, c.saved, c.stored);
        EXPECT_EQ(ids_and_texts(merged.document), c.merged) << c.name;
        EXPECT_EQ(merged.conflict, c.conflict) << c.name;
    }
    auto restyled = store::merge_save_onto_stored(base, doc({block("a", "alpha"), bold_beta}),
                                                  doc({block("a", "alpha"), block("b", "beta")}));
    EXPECT_TRUE(restyled.document.blocks[1].bold);
}

TEST(NoteMerge, ConflictCopyTitles) {
    std::string long_title;
    for (int i = 0; i < 300; ++i) long_title += "ж";
    std::string cut;
    for (int i = 0; i < 240; ++i) cut += "ж";
    const struct {
        std::string title;
        const char* suffix;
        std::string expected;
    } cases[] = {
        {"", "(conflict)", "(conflict)"},
        {"", "(конфликт)", "(конфликт)"},
        {"  Plan ", "(conflict)", "Plan  (conflict)"},
        {long_title, "(conflict)", cut},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store::conflict_copy_title(c.title, c.suffix), c.expected) << c.title;
}

TEST(NoteMerge, TheConflictCopyFollowsTheInterfaceLanguage) {
    EXPECT_EQ(store::conflict_suffix("en"), "(conflict)");
    EXPECT_EQ(store::conflict_suffix("ru"), "(конфликт)");
    EXPECT_EQ(store::conflict_suffix("EN"), "(конфликт)");
    EXPECT_EQ(store::conflict_suffix(""), "(конфликт)");
}

}  // namespace
}  // namespace kesa::test
