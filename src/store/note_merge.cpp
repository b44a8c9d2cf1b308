#include "store/note_merge.hpp"

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/notes.hpp"
#include "store/search.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::store {

namespace {

// A merge that would leave a note the save refuses keeps the winner whole; the loser's whole
// document then goes to the conflict copy.
bool within_note_limits(const NoteDocument& document) {
    return within_block_limits(document) && within_body_limit(join_block_texts(document.blocks));
}

MergedDocument keep_winner(const NoteDocument& winner) {
    return MergedDocument{winner, true};
}

// The ids of `d`'s blocks that `in` holds, in `d`'s order.
template <class Set>
std::vector<std::string_view> ids_within(const std::vector<TextBlock>& d, const Set& in) {
    std::vector<std::string_view> out;
    for (const auto& b : d)
        if (in.contains(b.id))
            out.push_back(b.id);
    return out;
}

std::unordered_set<std::string_view> id_set(const NoteDocument& d) {
    std::unordered_set<std::string_view> out;
    for (const auto& b : d.blocks) out.insert(b.id);
    return out;
}

bool has_repeated_id(const NoteDocument& d) {
    return id_set(d).size() != d.blocks.size();
}

// Whether the stored side's order of blocks is the one to keep: it moved blocks that the save
// left in the base's order. Two different moves keep the save's order and conflict. Where an id
// repeats, order cannot be told apart by id: the save's order stays.
bool stored_order_wins(const NoteDocument& base, const NoteDocument& saved,
                       const NoteDocument& stored, bool& conflict) {
    if (has_repeated_id(base) || has_repeated_id(saved) || has_repeated_id(stored))
        return false;
    const auto saved_ids = id_set(saved), stored_ids = id_set(stored);
    const auto saved_order = ids_within(saved.blocks, stored_ids);
    const auto stored_order = ids_within(stored.blocks, saved_ids);
    if (saved_order == stored_order)
        return false;
    std::unordered_set<std::string_view> in_all;
    for (const auto& b : base.blocks)
        if (saved_ids.contains(b.id) && stored_ids.contains(b.id))
            in_all.insert(b.id);
    const auto base_order = ids_within(base.blocks, in_all);
    auto moved = [&](const std::vector<std::string_view>& order) {
        std::vector<std::string_view> kept;
        for (auto id : order)
            if (in_all.contains(id))
                kept.push_back(id);
        return kept != base_order;
    };
    const bool saved_moved = moved(saved_order), stored_moved = moved(stored_order);
    if (stored_moved && !saved_moved)
        return true;
    if (!saved_moved || stored_moved)
        conflict = true;
    return false;
}

// One block of a side's own order: in the order that is kept, or one to be put among them.
struct SideBlock {
    const TextBlock* block;
    bool in_order;
};

// The blocks of `order` with the others of `side` put where they stood there: after the block
// of `order` they followed, at the front when none; those after the last one stay at the end.
std::vector<TextBlock> place_among(const std::vector<TextBlock>& order,
                                   const std::vector<SideBlock>& side) {
    std::unordered_map<std::string_view, size_t> slot_after;
    for (size_t i = order.size(); i-- > 0;) slot_after[order[i].id] = i + 1;
    std::vector<std::vector<const TextBlock*>> slots(order.size() + 1);
    std::vector<const TextBlock*> run;
    size_t slot = 0;
    for (const auto& s : side) {
        if (!s.in_order) {
            run.push_back(s.block);
            continue;
        }
        auto it = slot_after.find(s.block->id);
        if (it == slot_after.end())
            continue;
        slots[slot].insert(slots[slot].end(), run.begin(), run.end());
        run.clear();
        slot = it->second;
    }
    slots.back().insert(slots.back().end(), run.begin(), run.end());
    std::vector<TextBlock> out;
    out.reserve(order.size() + side.size());
    for (size_t i = 0; i <= order.size(); ++i) {
        if (i > 0)
            out.push_back(order[i - 1]);
        for (const TextBlock* b : slots[i]) out.push_back(*b);
    }
    return out;
}

// The merged blocks in their order: `kept` (the save's blocks that stay, merged, in the save's
// order) and `returning` (blocks of the stored side the save lacks). Each side's own moves are
// kept like any other field; what one side added or kept stays beside its neighbours there.
std::vector<TextBlock> merge_block_order(const NoteDocument& base, const NoteDocument& saved,
                                         const NoteDocument& stored,
                                         const std::vector<TextBlock>& kept,
                                         const std::vector<const TextBlock*>& returning,
                                         bool& conflict) {
    const std::unordered_set<const TextBlock*> back(returning.begin(), returning.end());
    std::vector<SideBlock> side;
    if (!stored_order_wins(base, saved, stored, conflict)) {
        for (const auto& t : stored.blocks) side.push_back({&t, !back.contains(&t)});
        return place_among(kept, side);
    }
    std::unordered_map<std::string_view, const TextBlock*> kept_by_id;
    for (const auto& k : kept) kept_by_id[k.id] = &k;
    const auto stored_ids = id_set(stored);
    std::vector<TextBlock> order;
    for (const auto& t : stored.blocks) {
        if (auto it = kept_by_id.find(t.id); it != kept_by_id.end())
            order.push_back(*it->second);
        else if (back.contains(&t))
            order.push_back(t);
    }
    for (const auto& s : saved.blocks) {
        if (stored_ids.contains(s.id))
            side.push_back({&s, true});
        else if (auto it = kept_by_id.find(s.id); it != kept_by_id.end())
            side.push_back({it->second, false});
    }
    return place_among(order, side);
}

}  // namespace

MergedDocument merge_save_onto_stored(const NoteDocument& base, const NoteDocument& saved,
                                      const NoteDocument& stored) {
    std::unordered_map<std::string_view, const TextBlock*> base_by_id;
    for (const auto& b : base.blocks) base_by_id[b.id] = &b;
    std::unordered_map<std::string_view, const TextBlock*> stored_by_id;
    for (const auto& b : stored.blocks) stored_by_id[b.id] = &b;
    auto find = [](const auto& by_id, const TextBlock& b) -> const TextBlock* {
        auto it = by_id.find(b.id);
        return it == by_id.end() ? nullptr : it->second;
    };

    MergedDocument out;
    out.document.version = 1;
    std::vector<TextBlock> kept;  // the save's blocks that stay, in the save's order
    std::unordered_set<std::string_view> saved_ids;
    for (const auto& s : saved.blocks) {
        saved_ids.insert(s.id);
        const TextBlock* was = find(base_by_id, s);
        const TextBlock* now = find(stored_by_id, s);
        if (!was) {
            // New in the save; the same id new on the stored side too can only be told apart
            // by its fields, each of which both sides set.
            if (now && *now != s)
                out.conflict = true;
            kept.push_back(s);
        } else if (now) {
            TextBlock merged = s;
            merged.text = merge_saved_field(was->text, s.text, now->text, out.conflict);
            merged.checklist =
                merge_saved_field(was->checklist, s.checklist, now->checklist, out.conflict);
            merged.checked = merge_saved_field(was->checked, s.checked, now->checked, out.conflict);
            merged.bold = merge_saved_field(was->bold, s.bold, now->bold, out.conflict);
            merged.italic = merge_saved_field(was->italic, s.italic, now->italic, out.conflict);
            merged.style = merge_saved_field(was->style, s.style, now->style, out.conflict);
            kept.push_back(std::move(merged));
        } else if (*was != s) {
            // The stored side removed a block the save changed: the change keeps it.
            kept.push_back(s);
        }
    }
    // Blocks the save lacks: the stored side's additions, and blocks the save removed that the
    // stored side changed meanwhile, come back unless blank.
    std::vector<const TextBlock*> returning;
    for (const auto& t : stored.blocks) {
        if (saved_ids.contains(t.id) || unicode::trim_white_space(t.text).empty())
            continue;
        const TextBlock* was = find(base_by_id, t);
        if (was && *was == t)
            continue;
        returning.push_back(&t);
    }
    out.document.blocks =
        merge_block_order(base, saved, stored, kept, returning, out.conflict);
    if (!out.document.blocks.empty() && !within_note_limits(out.document))
        return keep_winner(saved);
    return out;
}

namespace {

// A field of two versions without the one they started from: a difference is a change on both.
template <class T>
T merge_unbased_field(const T& winner, const T& loser, bool& conflict) {
    if (winner != loser)
        conflict = true;
    return winner;
}

}  // namespace

MergedNote merge_note_versions(const NoteVersion* agreed, const NoteVersion& winner,
                               const NoteVersion& loser) {
    MergedNote out;
    bool& conflict = out.conflict;
    auto field = [&](auto member) {
        return agreed
                   ? merge_saved_field((*agreed).*member, winner.*member, loser.*member, conflict)
                   : merge_unbased_field(winner.*member, loser.*member, conflict);
    };
    out.note.title = field(&NoteVersion::title);
    out.note.folder_id = field(&NoteVersion::folder_id);
    out.note.pinned = field(&NoteVersion::pinned);
    // Two deletion times are one state: trashed.
    const bool winner_deleted = winner.deleted_at.has_value();
    const bool loser_deleted = loser.deleted_at.has_value();
    const bool deleted = agreed ? merge_saved_field(agreed->deleted_at.has_value(), winner_deleted,
                                                    loser_deleted, conflict)
                                : merge_unbased_field(winner_deleted, loser_deleted, conflict);
    if (deleted)
        out.note.deleted_at = winner_deleted ? winner.deleted_at : loser.deleted_at;
    // An empty base makes every block either side holds an addition, so a block both hold
    // conflicts when any of its fields differ.
    MergedDocument merged = merge_save_onto_stored(agreed ? agreed->document : NoteDocument{},
                                                   winner.document, loser.document);
    conflict = conflict || merged.conflict;
    out.note.document = std::move(merged.document);
    keep_one_block(out.note.document);
    return out;
}

void keep_one_block(NoteDocument& document) {
    if (!document.blocks.empty())
        return;
    document.blocks.emplace_back();
    document.blocks.back().id = new_uuid_v7();
}

std::string_view conflict_suffix(std::string_view ui_language) {
    return ui_language == "en" ? "(conflict)" : "(конфликт)";
}

std::string conflict_copy_title(std::string_view losing_title, std::string_view suffix) {
    std::string title(losing_title);
    title.push_back(' ');
    title.append(suffix);
    return std::string(
        unicode::truncate_scalars(unicode::trim_white_space(title), kMaxNoteTitleChars));
}

DbResult<void> insert_conflict_copy(Connection& conn, const std::optional<std::string>& folder_id,
                                    std::string_view losing_title, std::string_view suffix,
                                    const NoteDocument& losing, int64_t now) {
    return insert_conflict_copy(
        conn, NoteVersion{std::string(losing_title), folder_id, false, std::nullopt, losing},
        suffix, now);
}

DbResult<void> insert_conflict_copy(Connection& conn, const NoteVersion& losing,
                                    std::string_view suffix, int64_t now) {
    const std::string id = new_uuid_v7();
    TRY_VOID(conn.run(
        "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,updated_at,kind) "
        "VALUES(?1,?2,?3,?4,0,1,?5,'NOTE')",
        id, conflict_copy_title(losing.title, suffix), losing.folder_id, losing.pinned, now));
    TRY_VOID(conn.run(
        "INSERT INTO note_text(note_id,body,original_transcript,waveform,document_json) "
        "VALUES(?1,?2,'','[]',?3)",
        id, join_block_texts(losing.document.blocks), serialize_note_document(losing.document)));
    return refresh_note_search(conn, id);
}

}  // namespace kesa::store
