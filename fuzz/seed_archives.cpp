// Writes the binary seeds of the restore and container targets into the corpus folder given as
// the only argument: backup archives as the program writes them, their composed form, and an
// encrypted container. Run by hand when the snapshot format changes; not a fuzz target.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "backup/backup_cipher.hpp"
#include "backup/zip_archive.hpp"
#include "util/json.hpp"

using namespace kesa;
namespace fs = std::filesystem;

namespace {

// Packs fixed JSON snapshots and a tiny audio entry into archives and writes each seed to the
// corpus subfolder of its target. The full archive serves twice, as a restore seed and as the
// plaintext of the encrypted container. The composed seeds join JSON and audio with a NUL and a
// newline instead of ZIP, the layout the restore target takes apart. A failure to pack or encrypt
// ends the run with status 1.
const std::string kLegacyReceipt =
    R"({"commandId":"c1","generation":1,"appliedAt":1,"undone":false,"changes":[)"
    R"({"table":"note","id":"n1","action":"create","title":"t","before":null,"afterRevision":1},)"
    R"({"table":"event","id":"e1","action":"update","title":"t","before":{"id":"e1","title":"old",)"
    R"("date":"2025-01-01","revision":1},"afterRevision":2}]})";

// The legacy receipt goes in as a JSON string, not as an object: dump() adds the quotes and
// escapes. The audioPath of a1 has to match the entry name used in main. Some records leave fields
// out, as f2 does with its revision, so that reading absent fields is covered too.
const std::string kSnapshot =
    R"({"version":6,"folders":[{"id":"f1","name":"Work","revision":2,"updatedAt":5},)"
    R"({"id":"f2","name":"Birthdays","systemKind":"BIRTHDAYS"}],)"
    R"("notes":[{"id":"n1","folderId":"f1","title":"Plan","pinned":true,"kind":"NOTE",)"
    R"("revision":3,"updatedAt":9},{"id":"n2","kind":"COMMAND","deletedAt":11}],)"
    R"("texts":[{"noteId":"n1","body":"a\nb","documentJson":"{\"version\":1,\"blocks\":[{\"id\":)"
    R"(\"b\",\"text\":\"a\",\"checklist\":true}]}"}],)"
    R"("events":[{"id":"e1","title":"Standup","date":"2025-03-10","time":"09:30",)"
    R"("zone":"Europe/Moscow","durationMinutes":15,"rrule":"FREQ=WEEKLY;BYDAY=MO,WE",)"
    R"("reminderMinutes":10,"additionalReminderMinutes":[60],"colorTone":"sky"},)"
    R"({"id":"e2","kind":"BIRTHDAY","title":"Ann","date":"1990-02-29","birthYear":1990,)"
    R"("personKey":"ann","sourceNoteId":"n1"}],)"
    R"("exceptions":[{"eventId":"e1","originalDate":"2025-03-12","kind":"cancelled"},)"
    R"({"eventId":"e1","originalDate":"2025-03-17","replacementEventId":"e3"}],)"
    R"("commands":[{"id":"c1","noteId":"n2","mode":"COMMAND","transcript":"add note",)"
    R"("state":"completed","generation":1},{"id":"c2","noteId":"n1","mode":"MEMO",)"
    R"("attachmentId":"a1","transcript":" memo text "}],)"
    R"("receipts":[{"commandId":"c1","generation":1,"payload":)" +
    Json(kLegacyReceipt).dump() +
    R"(}],"attachments":[{"id":"a1","noteId":"n1","audioPath":"audio/a1.wav",)"
    R"("durationMs":1500,"waveform":[1,2,3],"state":"ready"}]})";

// Here the note itself names its audio and there is no attachments list, so the matching entry is
// audio/n.wav.
const std::string kVersion1 =
    R"({"version":1,"folders":[],"notes":[{"id":"n","audioPath":"audio/n.wav","durationMs":1500,)"
    R"("updatedAt":7}],"texts":[],"events":[],"exceptions":[]})";

// The length 16 is given because the literal contains NUL bytes; without it the string would stop
// after 5 bytes. With the filler the entry is 36 bytes long.
const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + std::string(20, '\1');

// Creates missing parent folders, so the corpus folder need not exist, and replaces a seed of the
// same name.
void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Needs at least one entry, since a writer that could not be made is caught inside the loop.
std::string archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto zip = backup::ZipWriter::in_memory();
    for (const auto& [name, bytes] : entries) {
        if (!zip || !zip->start_entry(name) || !zip->write(bytes)) {
            std::cerr << "cannot write " << name << "\n";
            std::exit(1);
        }
    }
    if (!zip->finish())
        std::exit(1);
    return zip->take_bytes();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_seed_archives CORPUS_DIR\n";
        return 2;
    }
    fs::path corpus = argv[1];
    fs::path restore = corpus / "restore_archive";
    std::string full = archive({{"library.json", kSnapshot}, {"audio/a1.wav", kWav}});
    write(restore / "archive-full", full);
    write(restore / "archive-version-1",
          archive({{"library.json", kVersion1}, {"audio/n.wav", kWav}}));
    // The audio name normalizes to x.wav, outside the audio folder, which gives the fuzzer a start
    // at the check of entry names.
    write(restore / "archive-bad-entry",
          archive({{"library.json", kVersion1}, {"audio/../x.wav", kWav}}));
    write(restore / "archive-no-metadata", archive({{"audio/a.wav", kWav}}));
    // The NUL is added as a one-character string because appending the literal "\0" would add
    // nothing.
    write(restore / "composed-full", kSnapshot + std::string(1, '\0') + "audio/a1.wav\n" + kWav);
    write(restore / "composed-version-1",
          kVersion1 + std::string(1, '\0') + "audio/n.wav\n" + kWav);

    fs::path container = corpus / "backup_container";
    auto sealed = backup::encrypt_backup_container(full, "correct horse battery");
    if (!sealed)
        return 1;
    write(container / "sealed", *sealed);
    // Ends right after the magic, so the input runs out where the rest of the container would
    // begin.
    write(container / "header-only", std::string(backup::kBackupMagic));
    write(container / "other-magic", "KESA-BACKUP-2\n" + std::string(60, '\0'));
    return 0;
}
