/*
 * Writes ZIP archives through minizip into memory or an open file, and reads them back from bytes
 * in memory. minizip does its I/O through callbacks: the sink_ functions serve the writer's Sink,
 * the source_ functions the reader's Source. Both live in a heap-allocated State, so the address
 * handed to minizip stays valid when the writer or reader is moved. Writing goes start_entry,
 * write, finish, then take_bytes for a memory archive. Reading needs entry_at or find_entry first,
 * since read_entry takes whichever entry is positioned.
 */
#include "backup/zip_archive.hpp"

#include <sys/stat.h>
#include <unzip.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "util/files.hpp"

namespace kesa::backup {

namespace {

// A DOS date keeps the years since 1980 from bit 9, the month from bit 5 and the day from bit 0,
// so January 1st of 1980 is 0 + 32 + 1 = 0x21.
constexpr uLong kDosDate1980 = 0x00210000;  // 1980-01-01 00:00:00: date 0x0021, time 0
// The high byte names the host system whose attributes the entry carries, 3 for Unix, and
// is_special_unix_file tests that same byte. The low byte 20 stands for version 2.0.
constexpr uLong kVersionMadeByUnix20 = (3u << 8) | 20u;
constexpr uLong kUnixRegularFile0644 = 0100644u;
constexpr uLong kUtf8NameFlag = 1u << 11;
constexpr int kCompressionLevel = 6;

// Leaves os_error at 0; a failed write of the archive goes through write_failure instead, which
// carries the errno.
ZipError zip_failure(ZipError::Kind kind, std::string detail = {}) {
    return ZipError{kind, std::move(detail)};
}

bool has_high_byte(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) > 0x7f; });
}

// Where the writer's bytes go: a growing buffer, or an open file.
struct Sink {
    std::string memory;
    uint64_t pos = 0;
    // Null selects the memory buffer; memory and pos are used only then.
    std::FILE* file = nullptr;
    // Set by a failed write, seek or flush and never cleared, so sink_error keeps reporting the
    // failure from then on.
    int last_errno = 0;
};

// The opaque pointer from the function table becomes the stream that the other callbacks receive;
// the path argument is ignored.
voidpf ZCALLBACK sink_open(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ZCALLBACK sink_read(voidpf, voidpf, void*, uLong) {
    return 0;
}

// Returns the count taken, which minizip compares with size to notice a failed write. The memory
// branch overwrites at pos and grows the buffer only past its end, because minizip seeks back to
// put the CRC and sizes into the local header. With 100 bytes held, 4 bytes written at pos 14
// replace bytes 14 to 17 and the size stays 100.
uLong ZCALLBACK sink_write(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* sink = static_cast<Sink*>(stream);
    if (sink->file) {
        size_t written = std::fwrite(buf, 1, size, sink->file);
        // EIO stands in when errno is 0, since a last_errno of 0 would read as no failure.
        if (written != size)
            sink->last_errno = errno ? errno : EIO;
        return static_cast<uLong>(written);
    }
    if (sink->pos + size > sink->memory.size())
        sink->memory.resize(sink->pos + size);
    std::memcpy(sink->memory.data() + sink->pos, buf, size);
    sink->pos += size;
    return size;
}

ZPOS64_T ZCALLBACK sink_tell(voidpf, voidpf stream) {
    auto* sink = static_cast<Sink*>(stream);
    if (sink->file) {
        off_t at = ftello(sink->file);
        return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
    }
    return sink->pos;
}

long ZCALLBACK sink_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* sink = static_cast<Sink*>(stream);
    if (sink->file) {
        int whence = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
                     : origin == ZLIB_FILEFUNC_SEEK_CUR ? SEEK_CUR
                                                        : SEEK_END;
        if (fseeko(sink->file, static_cast<off_t>(offset), whence) != 0) {
            sink->last_errno = errno;
            return -1;
        }
        return 0;
    }
    uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                    : origin == ZLIB_FILEFUNC_SEEK_CUR ? sink->pos
                                                       : sink->memory.size();
    sink->pos = base + offset;
    return 0;
}

// The FILE belongs to the caller and take_bytes still needs the buffer, so closing releases
// nothing.
int ZCALLBACK sink_close(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK sink_error(voidpf, voidpf stream) {
    return static_cast<Sink*>(stream)->last_errno != 0 ? 1 : 0;
}

// A failed write of the archive, in the system's words where the file's write gave them (a full
// disk reads as such, as with the other writers).
ZipError write_failure(const Sink& sink) {
    return ZipError{ZipError::Kind::Io, {}, sink.last_errno};
}

// The reader's source: bytes in memory.
struct Source {
    std::string_view bytes;
    uint64_t pos = 0;
    // minizip reads a byte past the end as a zero without complaint unless the error hook says
    // so; a short read therefore counts as an error.
    bool short_read = false;
};

voidpf ZCALLBACK source_open(voidpf opaque, const void*, int) {
    return opaque;
}

// Copies at most what is left after pos. With 100 bytes and pos 98, a read of 4 returns 2 and sets
// short_read, which stays set for the reader's life.
uLong ZCALLBACK source_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* src = static_cast<Source*>(stream);
    uint64_t available = src->pos < src->bytes.size() ? src->bytes.size() - src->pos : 0;
    uint64_t n = std::min<uint64_t>(size, available);
    if (n < size)
        src->short_read = true;
    if (n == 0)
        return 0;
    std::memcpy(buf, src->bytes.data() + src->pos, n);
    src->pos += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK source_write(voidpf, voidpf, const void*, uLong) {
    return 0;
}

ZPOS64_T ZCALLBACK source_tell(voidpf, voidpf stream) {
    return static_cast<Source*>(stream)->pos;
}

// A refused seek leaves pos as it was. The end itself is a valid target, as minizip seeks there to
// learn the size: for 100 bytes, offset 100 from the start succeeds and 101 returns -1.
long ZCALLBACK source_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* src = static_cast<Source*>(stream);
    uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                    : origin == ZLIB_FILEFUNC_SEEK_CUR ? src->pos
                                                       : src->bytes.size();
    // Tested before the addition, since a wrapped sum could land inside the bytes and pass the
    // next check.
    if (offset > std::numeric_limits<uint64_t>::max() - base)
        return -1;
    uint64_t target = base + offset;
    if (target > src->bytes.size())
        return -1;
    src->pos = target;
    return 0;
}

int ZCALLBACK source_close(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK source_error(voidpf, voidpf stream) {
    return static_cast<Source*>(stream)->short_read ? 1 : 0;
}

// An archive of no entries: only the end record (and its comment). minizip cannot open it, as it
// takes an end record at offset 0 for none at all.
bool is_empty_archive(std::string_view bytes) {
    if (bytes.size() < 22 || !bytes.starts_with(std::string_view("PK\x05\x06", 4)))
        return false;
    auto u16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                     (static_cast<unsigned char>(bytes[at + 1]) << 8));
    };
    // Offsets 8 and 10 hold the entry counts of this disk and in total, offset 20 the comment
    // length. With a 5-byte comment the archive must be exactly 27 bytes long; anything else is
    // left to minizip.
    return u16(8) == 0 && u16(10) == 0 && bytes.size() == 22u + u16(20);
}

std::string unzip_detail(int code) {
    switch (code) {
        case UNZ_BADZIPFILE:
            return "malformed archive structure";
        case UNZ_PARAMERROR:
            return "bad parameter";
        case UNZ_INTERNALERROR:
            return "internal error";
        case UNZ_CRCERROR:
            return "invalid checksum";
        default:
            return "error " + std::to_string(code);
    }
}

// unzLocateFile reports a name it cannot find as the end of the list, hence FileNotFound. entry_at
// handles that code itself, because there it means a directory shorter than declared.
ZipError unzip_error(int code) {
    if (code == UNZ_ERRNO)
        return zip_failure(ZipError::Kind::Io);
    if (code == UNZ_END_OF_LIST_OF_FILE)
        return zip_failure(ZipError::Kind::FileNotFound);
    return zip_failure(ZipError::Kind::InvalidArchive, unzip_detail(code));
}

}  // namespace

// ---- writer ----

struct ZipWriter::State {
    Sink sink;
    zipFile zip = nullptr;
    bool entry_open = false;
    bool finished = false;
    std::unordered_set<std::string> names;

    // Closes an archive whose finish did not get as far as zipClose. The body runs before sink is
    // destroyed, so zipClose can still write through it; a target FILE must therefore stay open
    // until finish succeeds or the writer is gone.
    ~State() {
        if (zip)
            zipClose(zip, nullptr);
    }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

std::expected<ZipWriter, ZipError> ZipWriter::in_memory() {
    auto state = std::make_unique<State>();
    zlib_filefunc64_def io{sink_open, sink_read,  sink_write, sink_tell,
                           sink_seek, sink_close, sink_error, &state->sink};
    state->zip = zipOpen2_64(&state->sink, APPEND_STATUS_CREATE, nullptr, &io);
    if (!state->zip)
        return std::unexpected(zip_failure(ZipError::Kind::Io));
    return ZipWriter(std::move(state));
}

// The file must be seekable, because minizip goes back to complete each local header once the
// entry's sizes are known.
std::expected<ZipWriter, ZipError> ZipWriter::into_file(std::FILE* file) {
    auto state = std::make_unique<State>();
    state->sink.file = file;
    zlib_filefunc64_def io{sink_open, sink_read,  sink_write, sink_tell,
                           sink_seek, sink_close, sink_error, &state->sink};
    state->zip = zipOpen2_64(&state->sink, APPEND_STATUS_CREATE, nullptr, &io);
    if (!state->zip)
        return std::unexpected(zip_failure(ZipError::Kind::Io));
    return ZipWriter(std::move(state));
}

std::expected<void, ZipError> ZipWriter::start_entry(std::string_view name) {
    State& s = *state_;
    if (s.finished)
        return std::unexpected(zip_failure(ZipError::Kind::InvalidArchive, "archive is finished"));
    // A NUL would cut the name short at c_str(), and the format's name length field has only 16
    // bits.
    if (name.find('\0') != std::string_view::npos || name.size() > 0xffff)
        return std::unexpected(zip_failure(ZipError::Kind::InvalidArchive, "invalid file name"));
    // The previous entry is closed before the duplicate test, so after a refused duplicate no
    // entry is open and write fails until another start_entry succeeds.
    if (s.entry_open) {
        s.entry_open = false;
        if (zipCloseFileInZip(s.zip) != ZIP_OK)
            return std::unexpected(write_failure(s.sink));
    }
    std::string owned(name);
    if (s.names.contains(owned))
        return std::unexpected(
            zip_failure(ZipError::Kind::InvalidArchive, "Duplicate filename: " + owned));

    zip_fileinfo info{};
    info.dosDate = kDosDate1980;
    info.internal_fa = 0;
    info.external_fa = kUnixRegularFile0644 << 16;
    // Negative window bits give raw deflate data without a zlib header, which is how ZIP stores
    // it.
    int rc = zipOpenNewFileInZip4_64(s.zip, owned.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, kCompressionLevel, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                     Z_DEFAULT_STRATEGY, nullptr, 0, kVersionMadeByUnix20,
                                     has_high_byte(owned) ? kUtf8NameFlag : 0, 0);
    if (rc != ZIP_OK) {
        if (rc == ZIP_ERRNO)
            return std::unexpected(write_failure(s.sink));
        return std::unexpected(
            zip_failure(ZipError::Kind::InvalidArchive, "cannot start entry " + owned));
    }
    s.entry_open = true;
    // Recorded only once the entry is open, so a name whose start failed is not taken for a
    // duplicate later.
    s.names.insert(std::move(owned));
    return {};
}

std::expected<void, std::string> ZipWriter::write(std::string_view bytes) {
    State& s = *state_;
    if (!s.entry_open)
        return std::unexpected(std::string("no open entry"));
    while (!bytes.empty()) {
        // minizip takes the length as an unsigned int, so long input goes in pieces of at most 1
        // GiB; 2.5 GiB takes three calls.
        unsigned chunk = static_cast<unsigned>(std::min<size_t>(bytes.size(), 1u << 30));
        if (zipWriteInFileInZip(s.zip, bytes.data(), chunk) != ZIP_OK)
            return std::unexpected(os_error_text(s.sink.last_errno ? s.sink.last_errno : EIO));
        bytes.remove_prefix(chunk);
    }
    return {};
}

std::expected<void, ZipError> ZipWriter::finish() {
    State& s = *state_;
    if (s.finished)
        return {};
    if (s.entry_open) {
        s.entry_open = false;
        if (zipCloseFileInZip(s.zip) != ZIP_OK)
            return std::unexpected(write_failure(s.sink));
    }
    // Set before zipClose, which ends the handle even when it fails; zip is then nulled so that
    // ~State does not close it again. A later finish returns success without repeating an error
    // from here on, so the first result is the one to check.
    s.finished = true;
    int rc = zipClose(s.zip, nullptr);
    s.zip = nullptr;
    if (rc != ZIP_OK)
        return std::unexpected(write_failure(s.sink));
    // Bytes may still sit in the stdio buffer, so a full disk can show up only at this point.
    if (s.sink.file && std::fflush(s.sink.file) != 0) {
        s.sink.last_errno = errno ? errno : EIO;
        return std::unexpected(write_failure(s.sink));
    }
    return {};
}

// Moves the buffer out, so it yields the archive once. Before finish the central directory is
// absent, and for a file target the result is empty.
std::string ZipWriter::take_bytes() {
    return std::move(state_->sink.memory);
}

// ---- reader ----

bool ZipEntryInfo::is_special_unix_file() const {
    // The upper half of the attributes is read as a Unix mode only when the host byte is 3.
    if ((version_made_by >> 8) != 3)
        return false;
    uint32_t type = (external_attributes >> 16) & S_IFMT;
    // A type of 0 means the mode names no file type and counts as ordinary. Mode 0120777 gives
    // type 0120000, a symbolic link, so true; 0100644 gives S_IFREG, so false.
    return type != 0 && type != S_IFREG;
}

struct ZipReader::State {
    Source source;
    // Stays null, with count 0, for an archive of no entries; the methods that position or
    // describe an entry check for that.
    unzFile unz = nullptr;
    uint64_t count = 0;
    // Index of the positioned entry; npos when unknown.
    uint64_t current = std::numeric_limits<uint64_t>::max();

    ~State() {
        if (unz)
            unzClose(unz);
    }
};

ZipReader::ZipReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

std::expected<ZipReader, ZipError> ZipReader::open(std::string_view bytes) {
    auto state = std::make_unique<State>();
    state->source.bytes = bytes;
    if (is_empty_archive(bytes))
        return ZipReader(std::move(state));
    zlib_filefunc64_def io{source_open, source_read,  source_write, source_tell,
                           source_seek, source_close, source_error, &state->source};
    state->unz = unzOpen2_64(&state->source, &io);
    if (!state->unz)
        return std::unexpected(
            zip_failure(ZipError::Kind::InvalidArchive, "Could not find central directory end"));
    unz_global_info64 global{};
    if (int rc = unzGetGlobalInfo64(state->unz, &global); rc != UNZ_OK)
        return std::unexpected(unzip_error(rc));
    state->count = global.number_entry;
    return ZipReader(std::move(state));
}

uint64_t ZipReader::entry_count() const {
    return state_->count;
}

std::expected<ZipEntryInfo, ZipError> ZipReader::describe_current() {
    if (!state_->unz)
        return std::unexpected(zip_failure(ZipError::Kind::FileNotFound));
    unz_file_info64 info{};
    // The stored name length has 16 bits, at most 65535, so the longest name fits with its
    // terminator.
    std::vector<char> name(65536);
    int rc = unzGetCurrentFileInfo64(state_->unz, &info, name.data(),
                                     static_cast<uLong>(name.size()), nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK)
        return std::unexpected(unzip_error(rc));
    ZipEntryInfo out;
    // Taken by length rather than up to the first NUL, so that find_entry can compare the full
    // stored name.
    out.name.assign(name.data(), std::min<size_t>(info.size_filename, name.size()));
    out.compressed_size = info.compressed_size;
    out.uncompressed_size = info.uncompressed_size;
    out.flags = static_cast<uint16_t>(info.flag);
    out.method = static_cast<uint16_t>(info.compression_method);
    out.version_made_by = static_cast<uint16_t>(info.version);
    out.external_attributes = static_cast<uint32_t>(info.external_fa);
    out.dos_time = static_cast<uint32_t>(info.dosDate);
    out.crc32 = static_cast<uint32_t>(info.crc);
    return out;
}

std::expected<ZipEntryInfo, ZipError> ZipReader::entry_at(uint64_t index) {
    State& s = *state_;
    if (index >= s.count || !s.unz)
        return std::unexpected(zip_failure(ZipError::Kind::FileNotFound));
    // minizip steps only forward, so an index at or before the current one starts again from the
    // first entry. A pass in ascending order costs one step per entry, while going from 5 to 3
    // rewinds and then steps three times.
    if (s.current == std::numeric_limits<uint64_t>::max() || index <= s.current) {
        if (int rc = unzGoToFirstFile(s.unz); rc != UNZ_OK) {
            s.current = std::numeric_limits<uint64_t>::max();
            return std::unexpected(unzip_error(rc));
        }
        s.current = 0;
    }
    while (s.current < index) {
        int rc = unzGoToNextFile(s.unz);
        if (rc != UNZ_OK) {
            // After a failed step the position is unknown, and this makes the next call start
            // over.
            s.current = std::numeric_limits<uint64_t>::max();
            if (rc == UNZ_END_OF_LIST_OF_FILE)
                return std::unexpected(
                    zip_failure(ZipError::Kind::InvalidArchive, "central directory ends early"));
            return std::unexpected(unzip_error(rc));
        }
        ++s.current;
    }
    return describe_current();
}

std::expected<ZipEntryInfo, ZipError> ZipReader::find_entry(std::string_view name) {
    State& s = *state_;
    // unzLocateFile moves minizip's position without telling the index, so the next entry_at has
    // to walk from the first entry.
    s.current = std::numeric_limits<uint64_t>::max();
    std::string owned(name);
    if (owned.find('\0') != std::string::npos || !s.unz)
        return std::unexpected(zip_failure(ZipError::Kind::FileNotFound));
    // The last argument 1 asks for a case-sensitive match.
    int rc = unzLocateFile(s.unz, owned.c_str(), 1);
    if (rc != UNZ_OK)
        return std::unexpected(unzip_error(rc));
    auto info = describe_current();
    // unzLocateFile compares C strings, so a stored name of "a", NUL, "b" would match "a";
    // comparing all the bytes rules that out.
    if (info && info->name != name)
        return std::unexpected(zip_failure(ZipError::Kind::FileNotFound));
    return info;
}

// A result of exactly max_bytes may be only the start of the entry, so a caller that must tell the
// two apart should pass a limit one above the largest size it accepts.
std::expected<std::string, std::string> ZipReader::read_entry(uint64_t max_bytes) {
    State& s = *state_;
    auto info = describe_current();
    if (!info)
        return std::unexpected(std::string("i/o error"));
    // Bit 0 of the flags marks an encrypted entry, and no password is ever passed to minizip.
    if (info->flags & 1)
        return std::unexpected(std::string("encrypted entries are not supported"));
    int rc = unzOpenCurrentFile(s.unz);
    if (rc != UNZ_OK)
        return std::unexpected(rc == UNZ_BADZIPFILE
                                   ? std::string("compression method not supported")
                                   : unzip_detail(rc));
    // The declared size is the archive's word only: the buffer grows with what is read.
    std::string out;
    std::vector<char> buf(1 << 16);
    bool at_end = false;
    while (out.size() < max_bytes) {
        uint64_t want = std::min<uint64_t>(buf.size(), max_bytes - out.size());
        int n = unzReadCurrentFile(s.unz, buf.data(), static_cast<unsigned>(want));
        if (n < 0) {
            unzCloseCurrentFile(s.unz);
            return std::unexpected(n == UNZ_ERRNO ? std::string("i/o error")
                                                  : std::string("corrupt deflate stream"));
        }
        if (n == 0) {
            at_end = true;
            break;
        }
        out.append(buf.data(), static_cast<size_t>(n));
    }
    // minizip reports a CRC mismatch on closing. at_end is set only by a read that returns 0, so a
    // 100-byte entry is checked with max_bytes 101, but with 100 the loop stops first and the code
    // is ignored.
    rc = unzCloseCurrentFile(s.unz);
    if (at_end && rc == UNZ_CRCERROR)
        return std::unexpected(std::string("Invalid checksum"));
    if (at_end && rc != UNZ_OK)
        return std::unexpected(unzip_detail(rc));
    return out;
}

}  // namespace kesa::backup
