/*
 * Names audio files after attachment ids, checks stored relative paths against the files folder,
 * and carries attachment rows between SQLite, the struct and JSON. Ids pass through the stem
 * functions, which keep a plain id and escape or hash the others. A path read back from a row
 * reaches the disk only through resolve_audio_path, and the outcome becomes audio_available. The
 * two functions that write rows lock the Database themselves, so they must not be called while its
 * lock is held.
 */
#include "store/attachments.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "store/json_fields.hpp"
#include "store/search.hpp"
#include "util/error.hpp"
#include "util/hashing.hpp"
#include "util/percent_encoding.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace kesa::store {

namespace {

// Judges one byte at a time, so the bytes of multi-byte UTF-8 characters pass; whether they form
// valid text is checked by the callers. The unsigned parameter matters: 0xC3 is 195 here, but as a
// signed char it would be negative and fail the first test.
bool is_plain_name_byte(unsigned char c) {
    return c >= 0x20 && c != 0x7F && c != '/' && c != '\\' && c != ':';
}

// Names that every reader of audio paths accepts, unchanged from before the escaped forms.
bool is_plain_file_stem(std::string_view id) {
    // The limit counts bytes, not characters: 246 and the 9 bytes of ".sync.tmp" make 255.
    // Refusing a leading '%' keeps plain names apart from the output of escaped_file_stem.
    if (id.empty() || id.size() > kMaxAudioFileStemBytes || id.front() == '%' || id.back() == '.' ||
        id.find("..") != std::string_view::npos || !unicode::is_valid_utf8(id))
        return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return is_plain_name_byte(static_cast<unsigned char>(c)); });
}

// "%" and the id with every byte that a plain name may not hold, '%' and '.' written as %XX,
// or "%." and the id's SHA-256 when that (with room for a suffix of suffix_bytes) is too long.
// Distinct ids give distinct forms; an escaped one holds no '.', a hashed one only its second
// character.
std::string escaped_file_stem(std::string_view id, size_t suffix_bytes) {
    // Decided once for the whole id: in valid text the bytes from 0x80 up stay readable, otherwise
    // each of them is escaped. For example "%1" is not plain and becomes "%%251".
    const bool utf8 = unicode::is_valid_utf8(id);
    std::string out =
        "%" + percent_encode(id, [utf8](unsigned char c) {
            return is_plain_name_byte(c) && c != '%' && c != '.' && (utf8 || c < 0x80);
        });
    // An escaped byte takes three, so 81 slashes give 1 + 243 = 244 bytes and fit, while 82 give
    // 247 and are hashed. The hashed form is 66 bytes long. Its '.' cannot come from escaping,
    // which never leaves a '.' in place.
    if (out.size() + suffix_bytes > kMaxAudioFileStemBytes)
        return "%." + sha256_hex(id);
    return out;
}

}  // namespace

std::string audio_file_stem(std::string_view id) {
    if (is_plain_file_stem(id))
        return std::string(id);
    return escaped_file_stem(id, 0);
}

std::string audio_file_path(std::string_view id, std::string_view extension) {
    return "audio/" + audio_file_stem(id) + "." + std::string(extension);
}

std::string second_audio_file_path(std::string_view id, std::string_view extension) {
    // The suffix length is passed on so that stem and ".memo" together stay within the limit. A
    // plain id is escaped here too: "n1" with "wav" gives "audio/%n1.memo.wav", next to
    // "audio/n1.wav" from audio_file_path.
    constexpr std::string_view kSuffix = ".memo";
    return "audio/" + escaped_file_stem(id, kSuffix.size()) + std::string(kSuffix) + "." +
           std::string(extension);
}

bool is_audio_file_name(std::string_view name) {
    // The explicit length 4 puts the NUL into the searched set; without it the literal would end
    // before the NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<std::string_view> audio_folder_file_name(std::string_view relative_path) {
    constexpr std::string_view kPrefix = "audio/";
    if (!relative_path.starts_with(kPrefix))
        return std::nullopt;
    const std::string_view name = relative_path.substr(kPrefix.size());
    if (!is_audio_file_name(name))
        return std::nullopt;
    // The view points into the caller's relative_path and is valid only as long as that text is.
    return name;
}

std::optional<std::filesystem::path> resolve_audio_path(const std::filesystem::path& files_dir,
                                                      std::string_view audio_path) {
    // stat reads the path up to the first NUL, so a path holding one would be checked in full but
    // looked up cut short.
    if (audio_path.empty() || audio_path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::filesystem::path relative(audio_path);
    if (relative.is_absolute() || relative.has_root_path())
        return std::nullopt;
    // Whole components are compared, so "audio/../x" is refused while "audio/a..b.wav" is
    // accepted.
    for (const auto& part : relative) {
        if (part == "..")
            return std::nullopt;
    }
    return files_dir / relative;
}

bool audio_file_available(const std::filesystem::path& files_dir, std::string_view audio_path) {
    auto path = resolve_audio_path(files_dir, audio_path);
    // stat follows links: a link to a file counts as present, a dangling one as missing. Any other
    // stat failure also counts as missing.
    struct stat st {};
    if (!path || ::stat(path->c_str(), &st) != 0)
        return false;
    return !S_ISDIR(st.st_mode);
}

Json audio_attachment_to_json(const AudioAttachment& a) {
    Json j = Json::object();
    j["id"] = json_text(a.id);
    j["noteId"] = json_text(a.note_id);
    j["audioPath"] = json_text(a.audio_path);
    j["afterBlockId"] = json_opt_text(a.after_block_id);
    j["durationMs"] = a.duration_ms;
    j["waveform"] = json_text(a.waveform);
    j["state"] = json_text(a.state);
    j["revision"] = a.revision;
    j["updatedAt"] = a.updated_at;
    j["deletedAt"] = json_opt_int(a.deleted_at);
    j["transcript"] = json_opt_text(a.transcript);
    j["audioSha256"] = json_opt_text(a.audio_sha256);
    // Copied, not looked up: a record that comes straight from map_attachment_columns reports
    // false here.
    j["audioAvailable"] = a.audio_available;
    return j;
}

AudioAttachment map_attachment_columns(const Statement& row) {
    AudioAttachment a;
    // Columns are read by position, so a changed SELECT list must be matched here, or values land
    // in the wrong fields.
    a.id = row.text(0);
    a.note_id = row.text(1);
    a.audio_path = row.text(2);
    a.after_block_id = row.opt_text(3);
    a.duration_ms = row.int64(4);
    a.waveform = row.text(5);
    a.state = row.text(6);
    a.revision = row.int64(7);
    a.updated_at = row.int64(8);
    a.deleted_at = row.opt_int64(9);
    a.transcript = row.opt_text(10);
    a.audio_sha256 = row.opt_text(11);
    return a;
}

AudioAttachment map_note_attachment_row(const Statement& row,
                                        const std::filesystem::path& files_dir) {
    AudioAttachment a = map_attachment_columns(row);
    a.audio_available = audio_file_available(files_dir, a.audio_path);
    return a;
}

DbResult<AudioAttachment> insert_audio_attachment(Database& db, std::string_view note_id,
                                                  std::string_view audio_path,
                                                  const std::optional<std::string>& after_block_id,
                                                  int64_t duration_ms,
                                                  std::string_view waveform_json,
                                                  const std::optional<std::string>& audio_sha256) {
    // state and revision keep the struct's defaults, which must equal the 'ready' and 1 written in
    // the INSERT; otherwise the returned record would differ from the stored row.
    AudioAttachment a;
    a.id = new_uuid_v7();
    a.note_id = std::string(note_id);
    a.audio_path = std::string(audio_path);
    a.after_block_id = after_block_id;
    a.duration_ms = duration_ms;
    a.waveform = std::string(waveform_json);
    a.updated_at = now_unix_millis();
    a.audio_sha256 = audio_sha256;
    a.audio_available = true;
    auto guard = db.lock();
    TRY_VOID(guard->run(
        "INSERT INTO audio_attachments(id,note_id,audio_path,after_block_id,duration_ms,waveform,"
        "state,revision,updated_at,audio_sha256) VALUES(?1,?2,?3,?4,?5,?6,'ready',1,?7,?8)",
        a.id, a.note_id, a.audio_path, a.after_block_id, a.duration_ms, a.waveform, a.updated_at,
        a.audio_sha256));
    return a;
}

DbResult<void> delete_attachment(Database& db, std::string_view attachment_id) {
    auto guard = db.lock();
    auto& conn = guard.conn();
    // Declared after guard and so destroyed before it: a rollback still runs under the lock.
    auto tx = TRY(Transaction::begin(conn));
    std::optional<std::string> note_id;
    {
        // The inner scope gives the SELECT back, which resets it, so this read is no longer open
        // when the UPDATE and the COMMIT run.
        auto stmt = TRY(conn.prepare("SELECT note_id FROM audio_attachments WHERE id=?1"));
        stmt.bind_all(attachment_id);
        if (TRY(stmt.step()))
            note_id = stmt.text(0);
    }
    int64_t now = now_unix_millis();
    TRY_VOID(
        conn.run("UPDATE audio_attachments SET deleted_at=?1, revision=next_revision(revision), "
                 "updated_at=?1 "
                 "WHERE id=?2",
                 now, attachment_id));
    // Runs after the UPDATE and in the same transaction, so a failure here returns early and rolls
    // the deletion back too.
    if (note_id)
        TRY_VOID(refresh_note_search(conn, *note_id));
    return tx.commit();
}

}  // namespace kesa::store
