#include "store/note_merge.hpp"

#include <unordered_map>
#include <unordered_set>

#include "store/notes.hpp"
#include "store/search.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::store {

MergedDocument merge_note_documents(const NoteDocument& winner, const NoteDocument& loser) {
    std::unordered_set<std::string_view> winner_ids;
    for (const auto& b : winner.blocks) winner_ids.insert(b.id);
    // A repeated id finds its later block.
    std::unordered_map<std::string_view, const TextBlock*> loser_by_id;
    for (const auto& b : loser.blocks) loser_by_id[b.id] = &b;

    MergedDocument out;
    out.document.version = 1;
    for (const auto& w : winner.blocks) {
        TextBlock copy = w;
        if (auto it = loser_by_id.find(w.id); it != loser_by_id.end()) {
            const TextBlock& l = *it->second;
            if (l.text != w.text)
                out.conflict = true;
            else if (w.checklist && l.checklist)
                copy.checked = w.checked || l.checked;
        }
        out.document.blocks.push_back(std::move(copy));
    }
    for (const auto& l : loser.blocks) {
        if (winner_ids.contains(l.id) || unicode::trim_white_space(l.text).empty())
            continue;
        out.document.blocks.push_back(l);
    }
    if (out.document.blocks.size() > kMaxNoteBlocks)
        out.document.blocks.resize(kMaxNoteBlocks);
    return out;
}

MergedDocument merge_save_onto_stored(const NoteDocument& base, const NoteDocument& saved,
                                      const NoteDocument& stored) {
    std::unordered_map<std::string_view, const TextBlock*> base_by_id;
    for (const auto& b : base.blocks) base_by_id[b.id] = &b;
    std::unordered_map<std::string_view, const TextBlock*> stored_by_id;
    for (const auto& b : stored.blocks) stored_by_id[b.id] = &b;
    auto in_base = [&](const TextBlock& b) -> const TextBlock* {
        auto it = base_by_id.find(b.id);
        return it == base_by_id.end() ? nullptr : it->second;
    };

    NoteDocument mine;
    for (const auto& s : saved.blocks) {
        const TextBlock* was = in_base(s);
        if (!was || *was != s) {
            mine.blocks.push_back(s);
        } else if (auto it = stored_by_id.find(s.id); it != stored_by_id.end()) {
            mine.blocks.push_back(*it->second);
        }
    }
    NoteDocument theirs;
    for (const auto& s : stored.blocks) {
        const TextBlock* was = in_base(s);
        if (!was || was->text != s.text)
            theirs.blocks.push_back(s);
    }
    return merge_note_documents(mine, theirs);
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
