#include "store/search.hpp"

#include <string>
#include <vector>

#include "util/error.hpp"

namespace kesa::store {

DbResult<void> refresh_note_search(Connection& conn, std::string_view note_id) {
    // note_id is not indexed by FTS5, so a delete by it would scan the whole index; the rows
    // are found through the content table's index on that column instead.
    std::vector<int64_t> rowids;
    {
        auto rows = TRY(conn.prepare("SELECT id FROM note_search_content WHERE c0=?1"));
        rows.bind_all(note_id);
        while (TRY(rows.step())) rowids.push_back(rows.int64(0));
    }
    for (int64_t rowid : rowids)
        TRY_VOID(conn.run("DELETE FROM note_search WHERE rowid=?1", rowid));

    std::string title, body, transcript;
    {
        auto note = TRY(
            conn.prepare("SELECT n.title, COALESCE(t.body,''), COALESCE(t.original_transcript,''), "
                         "t.edited_transcript "
                         "FROM notes n LEFT JOIN note_text t ON t.note_id=n.id WHERE n.id=?1"));
        note.bind_all(note_id);
        if (!TRY(note.step()))
            return {};
        title = note.text(0);
        body = note.text(1);
        auto edited = note.opt_text(3);
        transcript = edited && !edited->empty() ? std::move(*edited) : note.text(2);
    }
    {
        auto memos =
            TRY(conn.prepare("SELECT COALESCE(transcript,'') FROM audio_attachments "
                             "WHERE note_id=?1 AND deleted_at IS NULL AND transcript IS NOT NULL"));
        memos.bind_all(note_id);
        while (TRY(memos.step())) {
            std::string memo = memos.text(0);
            if (memo.empty())
                continue;
            transcript.push_back('\n');
            transcript += memo;
        }
    }
    TRY_VOID(conn.run(
        "INSERT INTO note_search(note_id, title, body, transcript) VALUES(?1, ?2, ?3, ?4)", note_id,
        title, body, transcript));
    // The note names its row, so that a search walking down the view needs no lookup per note.
    return conn.run("UPDATE notes SET search_row=last_insert_rowid() WHERE id=?1", note_id);
}

}  // namespace kesa::store
