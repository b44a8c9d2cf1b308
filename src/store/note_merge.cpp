#include "store/note_merge.hpp"

#include <unordered_map>
#include <unordered_set>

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
            out.document.blocks.push_back(s);
        } else if (now) {
            TextBlock merged = s;
            merged.text = merge_saved_field(was->text, s.text, now->text, out.conflict);
            merged.checklist =
                merge_saved_field(was->checklist, s.checklist, now->checklist, out.conflict);
            merged.checked = merge_saved_field(was->checked, s.checked, now->checked, out.conflict);
            merged.bold = merge_saved_field(was->bold, s.bold, now->bold, out.conflict);
            merged.italic = merge_saved_field(was->italic, s.italic, now->italic, out.conflict);
            merged.style = merge_saved_field(was->style, s.style, now->style, out.conflict);
            out.document.blocks.push_back(std::move(merged));
        } else if (*was != s) {
            // The stored side removed a block the save changed: the change keeps it.
            out.document.blocks.push_back(s);
        }
    }
    // Blocks the save lacks: the stored side's additions, and blocks the save removed that the
    // stored side changed meanwhile, come back unless blank.
    for (const auto& t : stored.blocks) {
        if (saved_ids.contains(t.id) || unicode::trim_white_space(t.text).empty())
            continue;
        const TextBlock* was = find(base_by_id, t);
        if (was && *was == t)
            continue;
        out.document.blocks.push_back(t);
    }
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
    const std::string id = new_uuid_v7();
    TRY_VOID(conn.run(
        "INSERT INTO notes(id,title,folder_id,pinned,duration_ms,revision,updated_at,kind) "
        "VALUES(?1,?2,?3,0,0,1,?4,'NOTE')",
        id, conflict_copy_title(losing_title, suffix), folder_id, now));
    TRY_VOID(conn.run(
        "INSERT INTO note_text(note_id,body,original_transcript,waveform,document_json) "
        "VALUES(?1,?2,'','[]',?3)",
        id, join_block_texts(losing.blocks), serialize_note_document(losing)));
    return refresh_note_search(conn, id);
}

}  // namespace kesa::store
