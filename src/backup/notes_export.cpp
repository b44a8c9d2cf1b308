/*
 * Writes notes and their audio files into a ZIP archive. The list of notes and the folder names
 * are read first; then each note is read by itself, turned into Markdown and written after its
 * audio. Entry names come from shared functions, so a link inside a note and the audio entry it
 * points to are built the same way. The archive grows in a temporary file that must be finished,
 * flushed and closed, in that order, before it is renamed to the target; an earlier failure leaves
 * the target untouched.
 */
#include "backup/notes_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "backup/backup_helpers.hpp"
#include "backup/zip_archive.hpp"
#include "store/attachments.hpp"
#include "store/folders.hpp"
#include "store/note_list.hpp"
#include "util/files.hpp"
#include "util/percent_encoding.hpp"
#include "util/unicode.hpp"

namespace kesa::backup {

namespace fs = std::filesystem;

namespace {

// Both limits count Unicode characters, not bytes: 48 of them can take up to 192 bytes in UTF-8.
constexpr size_t kMaxSlugChars = 48;
constexpr size_t kIdPrefixChars = 8;

// Closes the file on the early returns. It ignores the result of fclose, so the success path goes
// through close_flushed instead, which reports it.
struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f)
            std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens the temporary file, emptying a leftover of the same name; O_NOFOLLOW refuses a symbolic
// link there. A path with a NUL is turned down first, because C calls would read it only up to
// that byte.
std::expected<File, std::string> create_temp_file(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::string(kNulInPathText));
    auto opened = open_regular_file_for_writing(path, O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!opened)
        return std::unexpected(std::move(opened.error().text));
    const int fd = *opened;
    std::FILE* f = ::fdopen(fd, "wb");
    // Without a stream nothing else owns the descriptor, so it is closed by hand. errno is saved
    // first because close may overwrite it.
    if (!f) {
        int err = errno;
        ::close(fd);
        return std::unexpected(io_error_text_errno(err));
    }
    return File(f);
}

// Takes the file over and closes it on every path. fflush hands the stream's buffer to the system
// and fsync then pushes it to storage, so the later rename does not put a name on data that was
// never written. The file is released from its pointer first, or the deleter would close it a
// second time.
std::expected<void, std::string> close_flushed(File file) {
    std::FILE* f = file.release();
    if (std::fflush(f) != 0 || ::fsync(::fileno(f)) != 0) {
        int err = errno;
        std::fclose(f);
        return std::unexpected(io_error_text_errno(err));
    }
    if (std::fclose(f) != 0)
        return std::unexpected(io_error_text_errno(errno));
    return {};
}

// Ids come from restores and from the server as any text: one holding a path separator would
// name an entry outside its folder when the archive is unpacked.
std::string id_in_entry_name(std::string_view id) {
    std::string out(id);
    // Working byte by byte keeps UTF-8 intact, since the bytes of a multi-byte character are all
    // 0x80 or above. Two ids can become equal here ("a/b" and "a_b"); the search for a free name
    // in note_markdown_entry_name deals with that.
    std::replace_if(
        out.begin(), out.end(),
        [](char c) { return c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }, '_');
    return out;
}

}  // namespace

// The limit counts the characters kept, not those read, and trimming comes after the cut, so the
// result can be shorter than 48. "Plan: Q3/Q4" gives "Plan Q3Q4". A title with nothing usable
// gives an empty slug, for which the caller has a separate name form.
std::string note_title_slug(std::string_view title) {
    std::u32string kept;
    for (char32_t c : unicode::decode_utf8(title)) {
        if (kept.size() == kMaxSlugChars)
            break;
        if (unicode::is_alphabetic(c) || unicode::is_number(c) || c == U' ' || c == U'-' ||
            c == U'_')
            kept.push_back(c);
    }
    size_t start = kept.find_first_not_of(U' ');
    if (start == std::u32string::npos)
        return "";
    size_t end = kept.find_last_not_of(U' ');
    return unicode::encode_utf8(std::u32string_view(kept).substr(start, end - start + 1));
}

// Only looks names up in taken; the caller must insert the result before it asks for the next
// name. The id is cleaned before it is cut, so the prefix is free of separators too.
std::string note_markdown_entry_name(const store::Note& note,
                                     const std::unordered_set<std::string>& taken) {
    std::string slug = note_title_slug(note.title);
    const std::string id = id_in_entry_name(note.id);
    if (slug.empty()) {
        // Another note's slug and id prefix can spell this whole id.
        std::string name = "notes/" + id + ".md";
        for (size_t n = 1; taken.contains(name); ++n)
            name = "notes/" + id + "-" + std::to_string(n) + ".md";
        return name;
    }
    // Ids made within a minute share their first 8 characters, so equal titles need more of them.
    std::string name;
    const size_t id_chars = unicode::count_scalars(id);
    // The first pass always sets a name, and later passes run only while that name is taken. For
    // the id "0190abcd-12", n = 8 gives "0190abcd", n = 9 would end in a hyphen and is skipped,
    // and n = 10 gives "0190abcd-1".
    for (size_t n = kIdPrefixChars; name.empty() || taken.contains(name); ++n) {
        if (n <= std::max(id_chars, kIdPrefixChars)) {
            std::string_view prefix = unicode::truncate_scalars(id, n);
            if (n > kIdPrefixChars && prefix.ends_with('-'))
                continue;  // a name never ends in the id's own hyphen
            name = "notes/" + slug + "-" + std::string(prefix) + ".md";
        } else {  // a title that spells another note's whole name
            // Reached once the id has no more characters to offer. A 36-character id continues
            // with "-1" at n = 37; a 5-character id leaves the first branch after n = 8, so its
            // numbers start at "-4".
            name = "notes/" + slug + "-" + id + "-" + std::to_string(n - id_chars) + ".md";
        }
    }
    return name;
}

std::string note_audio_entry_name(const store::AudioAttachment& attachment) {
    return store::audio_file_path(attachment.id, backup_audio_extension(attachment.audio_path));
}

// The predicate picks the bytes that stay as they are. Bytes from 0x80 up are kept so that
// non-Latin letters remain readable; parentheses are not, since they could end the link early. "a
// b%20.m4a" becomes "a%20b%2520.m4a".
std::string markdown_link_target(std::string_view name) {
    constexpr std::string_view kKept = "-._~/!$&'*+,;=@";
    return percent_encode(name, [kKept](unsigned char c) {
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return alnum || c >= 0x80 || kKept.find(static_cast<char>(c)) != std::string_view::npos;
    });
}

// Builds the text from the title, the folder, the blocks in document order and then the audio
// links. A folder id without an entry in folder_names simply gives no folder line.
std::string note_markdown(const store::Note& note,
                          const std::unordered_map<std::string, std::string>& folder_names) {
    std::string md;
    if (!note.title.empty())
        md += "# " + note.title + "\n\n";
    if (note.folder_id) {
        if (auto it = folder_names.find(*note.folder_id); it != folder_names.end())
            md += "Folder: " + it->second + "\n\n";
    }
    for (const store::TextBlock& block : note.document.blocks) {
        // The checklist flag is tested before the style, so a checklist block of any style becomes
        // a task item. Unknown styles fall through to a plain paragraph.
        if (block.checklist)
            md += std::string("- [") + (block.checked ? "x" : " ") + "] " + block.text + "\n";
        else if (block.style == "bullet")
            md += "- " + block.text + "\n";
        else if (block.style == "heading")
            md += "## " + block.text + "\n\n";
        else if (block.style == "numbered")
            md += "1. " + block.text + "\n";
        else
            md += block.text + "\n\n";
    }
    for (const store::AudioAttachment& a : note.attachments) {
        // The note lies in notes/, so the link has to climb one level before it names the audio
        // entry.
        md += "\n[Audio memo](" + markdown_link_target("../" + note_audio_entry_name(a)) + ")\n";
        if (a.transcript)
            md += "> " + *a.transcript + "\n";
    }
    return md;
}

// Runs the whole export and returns the first error as text. Database reads are separate calls, so
// the library may change between them.
std::expected<uint64_t, std::string> export_notes_zip(store::Database& db, const fs::path& path) {
    const fs::path temp = export_temp_path(path, "zip.tmp");
    if (auto checked = check_export_names(temp, path); !checked)
        return std::unexpected(std::move(checked.error().text));
    auto listed = store::select_note_list(db, std::nullopt, std::nullopt, false);
    if (!listed)
        return std::unexpected(store::sql_error_message(listed.error()));
    auto folders = store::list_folders(db, true);
    if (!folders)
        return std::unexpected(store::sql_error_message(folders.error()));
    std::unordered_map<std::string, std::string> folder_names;
    for (const auto& f : *folders) folder_names.emplace(f.id, f.name);

    auto file = create_temp_file(temp);
    if (!file)
        return std::unexpected(file.error());
    // Armed only after the file was opened, so a failed open removes nothing. From here each early
    // return deletes the unfinished archive.
    TempFileGuard remove_on_failure(temp);
    auto zip = ZipWriter::into_file(file->get());
    if (!zip)
        return std::unexpected(zip_error_text(zip.error()));
    // ZIP permits repeated entry names, but unpacking would overwrite one with the other. These
    // sets keep audio entries single and let note names avoid earlier ones.
    std::unordered_set<std::string> written_audio;
    std::unordered_set<std::string> written_notes;

    for (const store::NoteListItem& item : *listed) {
        auto detail = store::read_note_detail(db, item.id);
        if (!detail)
            return std::unexpected(store::sql_error_message(detail.error()));
        if (!*detail)
            continue;
        const store::Note& note = **detail;
        std::string markdown = note_markdown(note, folder_names);

        for (const store::AudioAttachment& a : note.attachments) {
            auto source = resolve_library_audio_path(db.files_dir(), a.audio_path);
            // Audio that cannot be resolved or is not a regular file is left out and the export
            // goes on, whereas a file that is there but fails to read ends it. The test precedes
            // the insert below, so a skipped file does not reserve its entry name.
            if (!source || !is_regular_file_followed(*source))
                continue;
            std::string name = note_audio_entry_name(a);
            if (!written_audio.insert(name).second)
                continue;
            auto bytes = read_file(*source);
            if (!bytes)
                return std::unexpected(bytes.error().text);
            if (auto started = zip->start_entry(name); !started)
                return std::unexpected(zip_error_text(started.error()));
            if (auto written = zip->write(*bytes); !written)
                return std::unexpected(written.error());
        }
        std::string entry = note_markdown_entry_name(note, written_notes);
        written_notes.insert(entry);
        if (auto started = zip->start_entry(entry); !started)
            return std::unexpected(zip_error_text(started.error()));
        if (auto written = zip->write(markdown); !written)
            return std::unexpected(written.error());
    }
    // finish must come before the close: a ZIP is readable only with the directory at its end.
    if (auto finished = zip->finish(); !finished)
        return std::unexpected(zip_error_text(finished.error()));
    if (auto closed = close_flushed(std::move(*file)); !closed)
        return std::unexpected(closed.error());
    remove_on_failure.release();  // from here the rename owns the temporary file
    if (auto renamed = rename_into_place(temp, path); !renamed)
        return std::unexpected(std::move(renamed.error().text));
    return listed->size();
}

}  // namespace kesa::backup
