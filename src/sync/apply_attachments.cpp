// The attachment step of a pulled batch: the voice-memo row under the pulled-row rule, its
// audio path for a new row, its note's search row and its blob hash in sync_state. Audio files
// are fetched after the batch (download_missing_audio).

#include "store/attachments.hpp"
#include "store/search.hpp"
#include "sync/apply_steps.hpp"
#include "sync/change_items.hpp"
#include "util/error.hpp"
#include "util/hashing.hpp"
#include "util/unicode.hpp"

namespace kesa::sync {

namespace {

// The extension of a new attachment's file from its pulled audioMime.
std::string_view extension_for_mime(const std::optional<std::string>& audio_mime) {
    std::string_view mime = audio_mime ? std::string_view(*audio_mime) : "audio/ogg";
    mime = mime.substr(0, mime.find(';'));
    const std::string lower = unicode::to_lower(unicode::trim_white_space(mime));
    if (lower == "audio/wav" || lower == "audio/x-wav")
        return "wav";
    if (lower == "audio/mp4" || lower == "audio/m4a" || lower == "audio/aac")
        return "m4a";
    return "ogg";
}

// Only a SHA-256 in its written form names a blob.
std::optional<std::string> pulled_sha256(const Json& payload) {
    auto sha = pulled_text(payload, "audioSha256");
    if (!sha || !is_sha256_hex(*sha))
        return std::nullopt;
    return sha;
}

}  // namespace

store::DbResult<void> apply_attachment_item(ApplyContext& ctx, const Json& raw,
                                            ApplyReport& report) {
    const PulledItem item = read_pulled_item(raw, ctx.now);
    if (item.payload == nullptr)
        return {};
    const Json& p = *item.payload;
    const std::string note_id = pulled_text(p, "noteId").value_or("");
    if (!row_exists(ctx.conn, kNoteExistsSql, note_id)) {
        // Kept until its note arrives in a later batch.
        if (note_id.empty())
            return {};
        return park_item(ctx, kEntityAttachment, item.entity_id, note_id, raw);
    }
    const std::optional<std::string> sha = pulled_sha256(p);
    const std::string_view ext = extension_for_mime(pulled_text(p, "audioMime"));
    auto rule = TRY(pulled_row_rule(
        ctx, kEntityAttachment,
        "SELECT revision, updated_at, audio_path FROM audio_attachments WHERE id=?1", item, false));
    if (rule.verdict == Verdict::Skip)
        return {};
    TRY_VOID(unpark(ctx, kEntityAttachment, item.entity_id));
    if (rule.verdict == Verdict::LocalWins)
        return record_local_win(ctx, kEntityAttachment, item, rule, sha);

    // audio_file_path names a file inside the audio folder whatever the id holds, as for a
    // restored memo, so every id the server hands over is taken.
    const std::string audio_path = rule.local && !rule.local->audio_path.empty()
                                       ? rule.local->audio_path
                                       : store::audio_file_path(item.entity_id, ext);
    const int64_t revision = rule.revision_to_write(item);
    TRY_VOID(ctx.conn.run(
        "INSERT INTO audio_attachments(id,note_id,audio_path,after_block_id,duration_ms,waveform,"
        "state,revision,updated_at,deleted_at,transcript,audio_sha256) VALUES(?1,?2,?3,?4,?5,?6,"
        "?7,?8,?9,?10,?11,?12) ON CONFLICT(id) DO UPDATE SET "
        "after_block_id=excluded.after_block_id,duration_ms=excluded.duration_ms,"
        "waveform=excluded.waveform,state=excluded.state,revision=excluded.revision,"
        "updated_at=excluded.updated_at,deleted_at=excluded.deleted_at,"
        "transcript=COALESCE(excluded.transcript, audio_attachments.transcript),"
        "audio_sha256=COALESCE(excluded.audio_sha256, audio_attachments.audio_sha256)",
        item.entity_id, note_id, audio_path, pulled_text(p, "afterBlockId"),
        pulled_int(p, "durationMs").value_or(0), pulled_text(p, "waveform").value_or("[]"),
        pulled_text(p, "state").value_or("ready"), revision, item.updated_at, item.deleted_at,
        pulled_text(p, "transcript"), sha));
    TRY_VOID(store::refresh_note_search(ctx.conn, note_id));
    TRY_VOID(write_sync_state(ctx.conn, kEntityAttachment, item.entity_id, item.revision, revision,
                              item.payload_hash, ctx.now, sha));
    report.changed_notes.insert(note_id);
    return {};
}

}  // namespace kesa::sync
