// The merges of a note edited in two places, and the conflict copy's title.

#include <gtest/gtest.h>

#include "store/note_merge.hpp"

namespace kesa::test {
namespace {

using store::NoteDocument;
using store::TextBlock;

// Fields that are not parameters keep their TextBlock defaults, so two blocks built from the same
// arguments compare equal. A test that needs a different look sets bold or style on the result.
TextBlock block(std::string id, std::string text, bool checklist = false, bool checked = false) {
    TextBlock b;
    b.id = std::move(id);
    b.text = std::move(text);
    b.checklist = checklist;
    b.checked = checked;
    return b;
}

NoteDocument doc(std::vector<TextBlock> blocks) {
    // The 1 is the document's version, which the unbased table expects to find unchanged in each
    // merge result.
    return NoteDocument{1, std::move(blocks)};
}

// The documents of two versions merged without an agreed version.
store::MergedDocument unbased(const NoteDocument& winner, const NoteDocument& loser) {
    // Both versions start from the same default note and receive only a document, so title,
    // folder, pin and deletion cannot differ and a raised conflict must come from the blocks.
    store::NoteVersion w, l;
    w.document = winner;
    l.document = loser;
    // A null first argument stands for having no agreed version, so the merge cannot tell which
    // side made a change.
    auto merged = store::merge_note_versions(nullptr, w, l);
    return {merged.note.document, merged.conflict};
}

// Flattens a document into one string so that a single comparison checks ids, texts, ticks, order
// and block count: a ticked "b" holding "eggs" becomes "b=eggs[x];". The checklist flag, bold and
// style do not show here, so a test about those must look at the blocks directly.
std::string ids_and_texts(const NoteDocument& d) {
    std::string out;
    for (const auto& b : d.blocks) out += b.id + "=" + b.text + (b.checked ? "[x]" : "") + ";";
    return out;
}

// Without an agreed version: the winner's blocks in its order, the loser's that it lacks beside
// their neighbours; a block both hold that differs in any field, or an order that differs, keeps
// the winner's and is a conflict.
TEST(NoteMerge, UnbasedBlocksMergeByIdWithTheWinnersOrderFirst) {
    // Same id and text as the plain block it is merged with, but a different look. This proves
    // that a conflict is decided on more than the text.
    TextBlock bold = block("b", "same");
    bold.bold = true;
    bold.style = "heading";
    const struct {
        const char* name;
        // The order matters: these are passed to unbased() as winner first, loser second, and
        // swapping them would change which text, tick or order is expected to stay.
        NoteDocument winner, loser;
        // Expected result in the form ids_and_texts() produces. In the case with deleted blocks,
        // "gone" comes back before "a" because it stood before it on the losing side, while
        // "blank", holding a space, a tab and a no-break space, is dropped.
        const char* merged;
        bool conflict;
    } cases[] = {
        {"same text, ticked on one side: the winner's tick stays",
         doc({block("a", "milk", true, false), block("b", "eggs", true, true)}),
         doc({block("a", "milk", true, true), block("b", "eggs", true, false)}),
         "a=milk;b=eggs[x];", true},
        {"the same blocks", doc({block("a", "milk", true, true)}),
         doc({block("a", "milk", true, true)}), "a=milk[x];", false},
        {"different text: the winner's stays", doc({block("a", "winner text")}),
         doc({block("a", "loser text")}), "a=winner text;", true},
        {"an added block on the losing side is appended", doc({block("a", "x")}),
         doc({block("a", "x"), block("n", "new")}), "a=x;n=new;", false},
        {"a block the winner deleted comes back in its place unless blank", doc({block("a", "x")}),
         doc({block("gone", "kept"), block("blank", " \t\u00a0"), block("a", "x")}),
         "gone=kept;a=x;", false},
        {"the same blocks in another order: the winner's order, a conflict",
         doc({block("a", "x"), block("b", "y")}), doc({block("b", "y"), block("a", "x")}),
         "a=x;b=y;", true},
        {"two losing blocks of one id that the winner lacks are both kept", doc({block("a", "x")}),
         doc({block("d", "one"), block("d", "two")}), "a=x;d=one;d=two;", false},
        {"the later of two losing blocks of one id is compared", doc({block("a", "x")}),
         doc({block("a", "y"), block("a", "x")}), "a=x;", false},
        {"a differing look is a conflict too", doc({bold}), doc({block("b", "same")}), "b=same;",
         true},
    };
    for (const auto& c : cases) {
        auto merged = unbased(c.winner, c.loser);
        // The left side is a std::string, so == compares contents with the char pointer. EXPECT is
        // used instead of ASSERT so that one failing case does not stop the rest.
        EXPECT_EQ(ids_and_texts(merged.document), c.merged) << c.name;
        EXPECT_EQ(merged.conflict, c.conflict) << c.name;
        EXPECT_EQ(merged.document.version, 1) << c.name;
    }
    // The winner's other fields are kept.
    auto merged = unbased(doc({bold}), doc({block("b", "same")}));
    // The table's string for this pair is just "b=same;", whichever look won, so the surviving
    // bold and style need checks of their own.
    EXPECT_TRUE(merged.document.blocks[0].bold);
    EXPECT_EQ(merged.document.blocks[0].style, "heading");
}

// A merge the save's limits would refuse keeps the winner whole; the loser goes to the copy.
TEST(NoteMerge, AMergeBeyondTheLimitsKeepsTheWinnerAndRaisesTheCopy) {
    std::vector<TextBlock> full;
    // The winner already holds 1000 blocks with distinct ids, w0 to w999, so taking in the loser's
    // single extra block would make 1001.
    for (int i = 0; i < 1000; ++i) full.push_back(block("w" + std::to_string(i), "t"));
    auto merged = unbased(doc(full), doc({block("extra", "lost")}));
    // Stops the test on a wrong size, because back() on the next line is undefined for an empty
    // vector.
    ASSERT_EQ(merged.document.blocks.size(), 1000u);
    EXPECT_EQ(merged.document.blocks.back().id, "w999");
    // A block added by the loser is normally merged without a conflict. Here it could not be taken
    // in, so the flag is what tells the caller that something was left out.
    EXPECT_TRUE(merged.conflict);

    // Used only by the merge against a base. The two cases that count blocks lack "a" on both
    // sides, so there it counts as removed by both and adds nothing to the total.
    const NoteDocument base = doc({block("a", "alpha")});
    const struct {
        const char* name;
        // The cases sit on both sides of each limit. For blocks, 601 + 601 = 1202 is too many,
        // while 500 + 500 = 1000 still fits. For text, the last case joins three blocks with two
        // separators: 5 + 25000 + 24993 + 2 = 50000, exactly the limit, which is why its length
        // subtracts 5 and 2. The repeated ids within a side must not collapse, or the totals would
        // be lower.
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
        // Each case goes through both entry points, with and without a base, since both must keep
        // the same limits. In the second call the winner plays the save and the loser the stored
        // document.
        for (const auto& m :
             {unbased(c.winner, c.loser), store::merge_save_onto_stored(base, c.winner, c.loser)}) {
            EXPECT_EQ(m.conflict, c.beyond);
            // Checks both directions: beyond the limits the winner's blocks come back untouched,
            // and within them the result must differ from the winner because the loser's blocks
            // were added.
            EXPECT_EQ(m.document.blocks == c.winner.blocks, c.beyond);
            EXPECT_LE(m.document.blocks.size(), 1000u);
            // size() counts bytes, which equals the number of characters here because the texts
            // are plain ASCII.
            EXPECT_LE(store::join_block_texts(m.document.blocks).size(), 50000u);
        }
    }
}

// A save built on `base` meets a stored document that changed since.
TEST(NoteMerge, ASaveMergesOntoTheStoredDocumentByWhatEachSideChanged) {
    // Differs from the base's "b" in its look alone, so the save changed the style while its text
    // still equals the base's.
    TextBlock bold_beta = block("b", "beta");
    bold_beta.bold = true;
    const NoteDocument base = doc({block("a", "alpha"), block("b", "beta")});
    const struct {
        const char* name;
        // What happens to a missing block depends on the base. With "b=beta" there and no "b" in
        // the save, a stored "beta" is unchanged and stays removed, but a stored "beta changed" is
        // an edit that would be lost, so the block returns. The same holds with the sides swapped.
        NoteDocument saved, stored;
        const char* merged;
        // True for just one case, where both sides changed the text of "b" to different values.
        // Equal edits, or a removal against an edit, merge without a conflict.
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
    // Repeats the restyling with a stored document equal to the base, because the table's string
    // cannot show bold.
    auto restyled = store::merge_save_onto_stored(base, doc({block("a", "alpha"), bold_beta}),
                                                  doc({block("a", "alpha"), block("b", "beta")}));
    // Index 1 is "b": neither side moved, added or removed a block, so the base's order stands.
    EXPECT_TRUE(restyled.document.blocks[1].bold);
}

// The order of the blocks merged against the agreed one: one side's moves stay when the other
// moved nothing; a block one side added or kept stands after the block it followed there, at the
// front when none, at the end when it followed the last; two different moves keep the winner's.
TEST(NoteMerge, TheOrderOfBlocksMergesLikeAField) {
    const NoteDocument agreed = doc({block("a", "A"), block("b", "B"), block("c", "C")});
    const struct {
        const char* name;
        // Worked example: the winner has a n b c e and the loser c b a. The loser's order c b a is
        // taken because the winner moved none of the agreed blocks. Then "n" goes after "a", which
        // it followed, and "e" goes to the end, not after "c", because "c" was the last agreed
        // block on the winner's side. The result is c b a n e.
        NoteDocument winner, loser;
        const char* merged;
        // Only two different orders of the agreed blocks conflict. Added or removed blocks do not
        // count as moves: a loser of f a b n c still has a b c in the agreed order.
        bool conflict;
    } cases[] = {
        {"the loser moved a block, the winner typed",
         doc({block("a", "A!"), block("b", "B"), block("c", "C")}),
         doc({block("c", "C"), block("a", "A"), block("b", "B")}), "c=C;a=A!;b=B;", false},
        {"the winner moved a block, the loser typed",
         doc({block("b", "B"), block("c", "C"), block("a", "A")}),
         doc({block("a", "A"), block("b", "B"), block("c", "C!")}), "b=B;c=C!;a=A;", false},
        {"the loser moved, the winner added in the middle and at the end",
         doc({block("a", "A"), block("n", "N"), block("b", "B"), block("c", "C"), block("e", "E")}),
         doc({block("c", "C"), block("b", "B"), block("a", "A")}), "c=C;b=B;a=A;n=N;e=E;", false},
        {"the winner moved, the loser added at the front and after b",
         doc({block("c", "C"), block("a", "A"), block("b", "B")}),
         doc({block("f", "F"), block("a", "A"), block("b", "B"), block("n", "N"), block("c", "C")}),
         "f=F;c=C;a=A;b=B;n=N;", false},
        {"the loser moved, the winner removed the block it moved",
         doc({block("a", "A"), block("b", "B")}),
         doc({block("c", "C"), block("a", "A"), block("b", "B")}), "a=A;b=B;", false},
        {"the loser moved, the winner removed another block",
         doc({block("a", "A"), block("c", "C")}),
         doc({block("c", "C"), block("b", "B"), block("a", "A")}), "c=C;a=A;", false},
        {"the winner removed a block the loser typed in and moved",
         doc({block("a", "A"), block("b", "B")}),
         doc({block("a", "A"), block("c", "C!"), block("b", "B")}), "a=A;c=C!;b=B;", false},
        {"both moved alike", doc({block("c", "C"), block("a", "A"), block("b", "B")}),
         doc({block("c", "C"), block("a", "A"), block("b", "B!")}), "c=C;a=A;b=B!;", false},
        {"two different moves: the winner's",
         doc({block("c", "C"), block("a", "A"), block("b", "B")}),
         doc({block("b", "B"), block("a", "A"), block("c", "C")}), "c=C;a=A;b=B;", true},
    };
    store::NoteVersion base;
    base.document = agreed;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies of the base, so every field except the document agrees on all three sides and the
        // outcome depends on the blocks alone.
        store::NoteVersion w = base, l = base;
        w.document = c.winner;
        l.document = c.loser;
        const auto merged = store::merge_note_versions(&base, w, l);
        EXPECT_EQ(ids_and_texts(merged.note.document), c.merged);
        EXPECT_EQ(merged.conflict, c.conflict);
    }
}

// The note's own fields of two versions merged against the one they were both made from, and
// without it: a field one side changed keeps that change; one both changed to different values
// keeps the winner's and is a conflict; without an agreed version any difference is one.
TEST(NoteMerge, TwoVersionsMergeFieldByFieldAgainstTheAgreedOne) {
    store::NoteVersion agreed;
    agreed.title = "Shopping";
    agreed.folder_id = "home";
    agreed.document = doc({block("a", "milk", true)});
    // Builds a version by applying one edit to a fresh copy of the agreed note, so edits from
    // different cases never add up. The capture is by reference, so each call reads the value
    // "agreed" has at that moment, which the end of the test relies on.
    auto with = [&](std::function<void(store::NoteVersion&)> edit) {
        store::NoteVersion v = agreed;
        edit(v);
        return v;
    };
    // Returns an edit that holds its own copy of the text, so it stays valid after this call
    // returns and can be stored in the table.
    auto title = [](std::string t) { return [t](store::NoteVersion& v) { v.title = t; }; };
    // std::nullopt takes the note out of its folder. It is a change like any other and must win
    // over the agreed "home" when the other side left the folder alone.
    auto folder = [](std::optional<std::string> f) {
        return [f](store::NoteVersion& v) { v.folder_id = f; };
    };
    auto pin = [](store::NoteVersion& v) { v.pinned = true; };
    auto trash = [](int64_t at) { return [at](store::NoteVersion& v) { v.deleted_at = at; }; };
    auto tick = [](store::NoteVersion& v) { v.document.blocks[0].checked = true; };
    auto none = [](store::NoteVersion&) {};
    const struct {
        const char* name;
        // The expected note is also written as an edit of the agreed one. For example, a pin on
        // one side and a new title on the other are expected to give the agreed note with both
        // applied.
        std::function<void(store::NoteVersion&)> winner, loser, merged;
        bool conflict;
    } cases[] = {
        {"the loser renamed, the winner pinned", pin, title("Groceries"),
         [&](store::NoteVersion& v) {
             pin(v);
             title("Groceries")(v);
         },
         false},
        {"both renamed", title("Market"), title("Groceries"), title("Market"), true},
        {"both renamed alike", title("Market"), title("Market"), title("Market"), false},
        {"the loser took it out of its folder", none, folder(std::nullopt), folder(std::nullopt),
         false},
        {"both moved it", folder("work"), folder(std::nullopt), folder("work"), true},
        {"the loser trashed it, the winner ticked", tick, trash(5),
         [&](store::NoteVersion& v) {
             tick(v);
             trash(5)(v);
         },
         false},
        {"both trashed it: one deletion, the winner's time", trash(9), trash(5), trash(9), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = store::merge_note_versions(&agreed, with(c.winner), with(c.loser));
        // Compares the whole note, not just the edited field, so a merge that disturbs some other
        // compared field fails too.
        EXPECT_EQ(merged.note, with(c.merged));
        EXPECT_EQ(merged.conflict, c.conflict);
        // Without the agreed version the winner stays whole, a conflict wherever they differ.
        auto unbased_merge = store::merge_note_versions(nullptr, with(c.winner), with(c.loser));
        EXPECT_EQ(unbased_merge.note.title, with(c.winner).title);
        EXPECT_EQ(unbased_merge.note.folder_id, with(c.winner).folder_id);
        EXPECT_EQ(unbased_merge.note.pinned, with(c.winner).pinned);
        const store::NoteVersion w = with(c.winner), l = with(c.loser);
        // Deletion is compared by presence, not by time: trashed at 9 and trashed at 5 is no
        // conflict, while trashed against not trashed is. A change on one side alone, such as
        // leaving the folder, is a conflict here although it merges cleanly against the agreed
        // version.
        const bool differ =
            w.title != l.title || w.folder_id != l.folder_id || w.pinned != l.pinned ||
            w.deleted_at.has_value() != l.deleted_at.has_value() || w.document != l.document;
        EXPECT_EQ(unbased_merge.conflict, differ);
    }
    // Each side removed the blocks the other kept: one empty block is left.
    const store::NoteVersion two = with([](store::NoteVersion& v) {
        v.document = doc({block("a", "milk"), block("b", "bread")});
    });
    // From here with() starts from the two-block note, so the edits below remove blocks from
    // "milk" and "bread". The assignment has to come after "two" is built and before the merge.
    agreed = two;
    // The winner keeps only "b" and the loser only "a". Each remaining block is unchanged from the
    // agreed version and removed by the other side, so both go and no block would be left.
    auto emptied = store::merge_note_versions(
        &agreed,
        with([](store::NoteVersion& v) { v.document.blocks.erase(v.document.blocks.begin()); }),
        with([](store::NoteVersion& v) { v.document.blocks.pop_back(); }));
    // Must hold before blocks[0] is read on the next line.
    ASSERT_EQ(emptied.note.document.blocks.size(), 1u);
    EXPECT_EQ(emptied.note.document.blocks[0].text, "");
    EXPECT_FALSE(emptied.conflict);
}

TEST(NoteMerge, ConflictCopyTitles) {
    std::string long_title;
    // The letter takes two bytes in UTF-8, so a limit counted in bytes would give a different
    // length than one counted in characters.
    for (int i = 0; i < 300; ++i) long_title += "ж";
    std::string cut;
    // The expected title is 240 whole characters, 480 bytes. The 300-letter title fills that
    // length alone, so no part of the suffix remains.
    for (int i = 0; i < 240; ++i) cut += "ж";
    const struct {
        std::string title;
        const char* suffix;
        // Spaces are removed at the outer ends only: "  Plan " loses its leading ones, but its
        // trailing space stays next to the separating one, giving two before the suffix. An empty
        // title leaves the bare suffix with no space in front.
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
    // The language code is matched with its case: "EN" is not taken as "en" and gets the Russian
    // suffix, as does an empty code.
    EXPECT_EQ(store::conflict_suffix("EN"), "(конфликт)");
    EXPECT_EQ(store::conflict_suffix(""), "(конфликт)");
}

}  // namespace
}  // namespace kesa::test
