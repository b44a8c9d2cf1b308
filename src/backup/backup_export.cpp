/*
 * Carries a library snapshot through three in-memory forms, ZIP archive, encrypted container and
 * finished file, passing on the first error as text. The output is written only once encryption
 * has succeeded, so a missing audio file or a passphrase that is too short leaves the target as it
 * was. The archive and the container are both held whole, so memory use grows with the size of the
 * library.
 */
#include "backup/backup_export.hpp"

#include "backup/backup_cipher.hpp"
#include "backup/backup_helpers.hpp"
#include "backup/zip_archive.hpp"
#include "util/files.hpp"

namespace kesa::backup {

namespace {

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes)
        return std::unexpected(bytes.error().text);
    return std::move(*bytes);
}

}  // namespace

std::expected<std::string, std::string> build_backup_archive(const CollectedSnapshot& collected) {
    std::string json = backup_snapshot_to_json(collected.snapshot);
    auto zip = ZipWriter::in_memory();
    if (!zip)
        return std::unexpected(zip_error_text(zip.error()));
    if (auto started = zip->start_entry("library.json"); !started)
        return std::unexpected(zip_error_text(started.error()));
    if (auto written = zip->write(json); !written)
        return std::unexpected(written.error());

    for (const BackupAudioFile& file : collected.audio) {
        // The library lock is no longer held, so a file may have gone since the snapshot was
        // taken. One missing file fails the whole export instead of leaving a gap in the backup,
        // and the error gives its archive name.
        if (!is_regular_file_followed(file.sourcePath))
            return std::unexpected("Missing local audio file for backup: " + file.archiveName);
        auto bytes = read_whole_file(file.sourcePath);
        if (!bytes)
            return std::unexpected(bytes.error());
        if (auto started = zip->start_entry(file.archiveName); !started)
            return std::unexpected(zip_error_text(started.error()));
        if (auto written = zip->write(*bytes); !written)
            return std::unexpected(written.error());
    }
    // Finishing writes the ZIP's central directory, without which readers cannot find the entries,
    // so it has to come before take_bytes.
    if (auto finished = zip->finish(); !finished)
        return std::unexpected(zip_error_text(finished.error()));
    return zip->take_bytes();
}

std::expected<uint64_t, std::string> export_encrypted_backup(store::Database& db,
                                                             const std::filesystem::path& path,
                                                             std::string_view passphrase) {
    const std::filesystem::path temp = export_temp_path(path, "kesa.tmp");
    // Checked first, so that an unusable name fails before the snapshot and the slow key
    // derivation.
    if (auto checked = check_export_names(temp, path); !checked)
        return std::unexpected(std::move(checked.error().text));
    auto collected = collect_backup_snapshot(db);
    if (!collected)
        return std::unexpected(collected.error());
    auto archive = build_backup_archive(*collected);
    if (!archive)
        return std::unexpected(archive.error());
    auto container = encrypt_backup_container(*archive, passphrase);
    if (!container)
        return std::unexpected(crypto_error_text(container.error()));
    // The container is a separate copy about as large as the archive, so the archive's memory is
    // given up before the file is written.
    archive->clear();
    archive->shrink_to_fit();

    if (auto written = write_file_flushed(temp, *container); !written)
        return std::unexpected(std::move(written.error().text));
    // Renaming comes last: done any earlier, it would put an incomplete file under the target's
    // name.
    if (auto renamed = rename_into_place(temp, path); !renamed)
        return std::unexpected(std::move(renamed.error().text));
    // The size of the container, which is the archive's size plus 58 bytes.
    return container->size();
}

}  // namespace kesa::backup
