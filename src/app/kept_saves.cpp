/*
 * Keeps unsaved note edits in a file and later stores them in the library. store_kept_saves works
 * in two passes: read_kept_file and decode_kept check the whole file, and only then does
 * write_note store the saves one by one. The first write that fails ends the second pass. That
 * save and those after it stay in the file, which keep_saves rewrites without the stored ones or
 * removes when none are left.
 */
#include "app/kept_saves.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/commands.hpp"
#include "store/note_document.hpp"
#include "store/notes.hpp"
#include "util/file_descriptor.hpp"
#include "util/files.hpp"

namespace kesa::app {

namespace {

namespace fs = std::filesystem;

// Far above what the page can hold unsaved (a note's body is at most 50000 characters), and
// small enough to read whole.
constexpr off_t kMostBytes = 64 * 1024 * 1024;

// The file's bytes; nothing when there is no file. A link, a FIFO, a device or a file beyond the
// size is refused without being followed, waited for or read.
std::expected<std::optional<std::string>, std::string> read_kept_file(const fs::path& path) {
    // O_NOFOLLOW makes a link at the last path component fail with ELOOP, and O_NONBLOCK lets a
    // FIFO open without a writer, so that the type check below can refuse it.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        if (errno == ELOOP)
            return std::unexpected(std::string("it is a symbolic link"));
        return std::unexpected(os_error_text(errno));
    }
    const std::string too_large = "it is larger than " + std::to_string(kMostBytes) + " bytes";
    struct stat st {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced in between.
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("it is not a regular file"));
    if (st.st_size > kMostBytes)
        return std::unexpected(too_large);
    // Asks for one byte past the limit, 67108865 in all, so that a file that grew after the size
    // check is refused instead of being cut short and parsed.
    auto bytes = read_at_most(fd.get(), static_cast<size_t>(kMostBytes) + 1);
    if (!bytes)
        return std::unexpected(bytes.error().text);
    if (bytes->size() > static_cast<size_t>(kMostBytes))
        return std::unexpected(too_large);
    return std::optional<std::string>(std::move(*bytes));
}

// Every save of the file, decoded as save_note decodes its arguments and held to what save_note
// would refuse, before anything is stored.
std::expected<std::vector<SaveNoteArgs>, std::string> decode_kept(store::Database& db,
                                                                  const Json& file) {
    // The order matters: each test makes sure of what the next one looks up.
    if (!file.is_object() || !file.contains("version") || file["version"] != 1 ||
        !file.contains("saves") || !file["saves"].is_array())
        return std::unexpected(std::string("it is not a file of kept saves of this version"));
    std::vector<SaveNoteArgs> saves;
    for (size_t i = 0; i < file["saves"].size(); ++i) {
        const Json& entry = file["saves"][i];
        auto refused = [i](const std::string& why) {
            return std::unexpected("save " + std::to_string(i + 1) + ": " + why);
        };
        if (!entry.is_object())
            return refused("not an object");
        auto save = decode_save_note(Args("save_note", entry));
        if (!save)
            return refused(save.error());
        if (!store::within_block_limits(save->document))
            return refused("Invalid note blocks");
        if (!store::within_body_limit(store::join_block_texts(save->document.blocks)))
            return refused("Note body exceeds limit");
        // Looking the note up now lets a missing one refuse the whole file before any save is
        // stored.
        auto note = store::read_note_detail(db, save->id);
        if (!note)
            return refused(note.error().text);
        if (!*note || (*note)->kind != "NOTE")
            return refused("Note not found");
        saves.push_back(std::move(*save));
    }
    return saves;
}

}  // namespace

std::expected<void, Error> keep_saves(const fs::path& data_dir, const Json& saves) {
    const fs::path file = data_dir / kKeptSavesFileName;
    if (saves.empty()) {
        std::error_code ec;
        // remove returns false without an error when there was no file, so keeping no saves
        // succeeds either way.
        if (!fs::remove(file, ec) && ec)
            return fail(os_error_text(ec));
        return {};
    }
    Json kept = Json::object();
    kept["version"] = 1;
    kept["saves"] = saves;
    return replace_file(file, to_json_text(kept));
}

KeptSavesOutcome store_kept_saves(store::Database& db, const fs::path& data_dir) {
    KeptSavesOutcome outcome;
    auto bytes = read_kept_file(data_dir / kKeptSavesFileName);
    if (!bytes) {
        outcome.error = bytes.error();
        return outcome;
    }
    if (!*bytes)
        return outcome;
    auto file = parse_json(**bytes);
    if (!file) {
        outcome.error = "it is not valid JSON: " + file.error().text();
        return outcome;
    }
    auto saves = decode_kept(db, *file);
    if (!saves) {
        outcome.error = saves.error();
        return outcome;
    }
    // decode_kept gives one save per entry or fails as a whole, so index i means the same save in
    // both arrays.
    const Json& entries = (*file)["saves"];
    for (size_t i = 0; i < saves->size(); ++i) {
        const SaveNoteArgs& save = (*saves)[i];
        bool made_copy = false;
        auto note = store::write_note(db, save.id, save.title, save.folder_id, save.pinned,
                                      save.document, save.base, &made_copy);
        if (!note) {
            outcome.error = "save " + std::to_string(i + 1) + ": " + note.error().text;
            // The entries go back as they were read. If the second of three fails, i is 1, stored
            // is 1, and entries 2 and 3 stay in the file.
            for (size_t j = i; j < entries.size(); ++j) outcome.left.push_back(entries[j]);
            break;
        }
        ++outcome.stored;
        if (made_copy)
            outcome.copied.push_back(note->title);
    }
    // What was stored leaves the file, so that it is never stored twice.
    if (outcome.stored > 0 || outcome.left.empty()) {
        // When the very first save fails, the file already holds exactly what is left and is not
        // touched. An error from a failed save takes precedence over one from rewriting the file.
        if (auto kept = keep_saves(data_dir, outcome.left); !kept && !outcome.error)
            outcome.error = kept.error().text;
    }
    return outcome;
}

}  // namespace kesa::app
