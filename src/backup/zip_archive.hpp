// ZIP archives as backup and export write and read them.
//
// ZipWriter writes every entry with the same fixed settings: Deflate level 6, the DOS time
// 1980-01-01 00:00:00, Unix mode 0100644, made by Unix 2.0, needing 2.0, the UTF-8 flag only for
// names with a byte above 0x7F, sizes and CRC in the local header (no data descriptor), no
// ZIP64 and no extra fields, no comments. A second entry of the same name is refused.
// ZipReader reads an archive held in memory, entry by entry in directory order.
//
// A writer or reader belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace kesa::backup {

struct ZipError {
    enum class Kind {
        Io,                  // "i/o error", or the system's text where os_error is known
        InvalidArchive,      // "invalid Zip archive: " + detail
        UnsupportedArchive,  // "unsupported Zip archive: " + detail
        FileNotFound,        // "specified file not found in archive"
        InvalidPassword,     // "provided password is incorrect"
    };
    Kind kind = Kind::Io;
    std::string detail;
    int os_error = 0;  // the errno of the file write that failed, when there was one
};

class ZipWriter {
  public:
    // An archive built in memory; take_bytes gives it after finish.
    static std::expected<ZipWriter, ZipError> in_memory();
    // An archive streamed into an open file, which the writer does not close.
    static std::expected<ZipWriter, ZipError> into_file(std::FILE* file);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) = delete;
    ~ZipWriter();

    // Closes the open entry, if any, and starts a new one.
    std::expected<void, ZipError> start_entry(std::string_view name);
    // Appends to the open entry; the failure is the operating system's text of the write.
    std::expected<void, std::string> write(std::string_view bytes);
    // Closes the last entry and writes the central directory and the end record.
    std::expected<void, ZipError> finish();

    std::string take_bytes();

  private:
    struct State;
    explicit ZipWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

struct ZipEntryInfo {
    std::string name;  // the stored name bytes
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;  // as declared in the directory
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t version_made_by = 0;
    uint32_t external_attributes = 0;
    uint32_t dos_time = 0;  // date in the upper 16 bits
    uint32_t crc32 = 0;

    // A Unix file type other than a regular file (a link, a folder, a device) in the attributes.
    bool is_special_unix_file() const;
};

class ZipReader {
  public:
    // bytes must outlive the reader.
    static std::expected<ZipReader, ZipError> open(std::string_view bytes);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) = delete;
    ~ZipReader();

    uint64_t entry_count() const;
    // Positions at the entry of that index (0-based, directory order) and describes it.
    std::expected<ZipEntryInfo, ZipError> entry_at(uint64_t index);
    // Positions at the entry of exactly that name.
    std::expected<ZipEntryInfo, ZipError> find_entry(std::string_view name);
    // Reads the positioned entry, at most max_bytes bytes (the output stops there). The CRC is
    // checked when the entry was read to its end. The failure is an I/O text.
    std::expected<std::string, std::string> read_entry(uint64_t max_bytes);

  private:
    struct State;
    explicit ZipReader(std::unique_ptr<State> state);
    std::expected<ZipEntryInfo, ZipError> describe_current();
    std::unique_ptr<State> state_;
};

}  // namespace kesa::backup
