/*
 * Encodes 16-bit samples as a WAV file, putting every multi-byte field together byte by byte so
 * the host's own byte order does not matter. write_wav_file streams the header and samples in
 * sequence and then returns to the size fields with positioned writes, so a file cut short still
 * shows zero sizes. Both kinds of write go through write_fully, which finishes short writes.
 */
#include "audio/wav_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "util/file_descriptor.hpp"
#include "util/files.hpp"

namespace kesa::audio {

namespace {

constexpr size_t kWriteBuffer = 8192;

void put_u16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v & 0xff);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
}

// Writes everything at the file position, or at offset when one is given.
std::expected<void, Error> write_fully(int fd, const uint8_t* data, size_t size,
                                       std::optional<off_t> offset = std::nullopt) {
    // A write may take only part of the data or be interrupted by a signal, so the loop carries on
    // with what is left.
    while (size > 0) {
        ssize_t n = offset ? ::pwrite(fd, data, size, *offset) : ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(os_error_text(errno));
        }
        data += n;
        size -= static_cast<size_t>(n);
        // pwrite does not move the file position, so the offset has to advance by hand.
        if (offset)
            *offset += n;
    }
    return {};
}

}  // namespace

std::array<uint8_t, kWavHeaderSize> wav_header(uint32_t data_size) {
    std::array<uint8_t, kWavHeaderSize> h{};
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size counts everything after its own field: the remaining 36 header bytes plus the
    // samples.
    put_u32(h.data() + 4, 36u + data_size);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, 1);
    put_u16(h.data() + 22, 1);
    put_u32(h.data() + 24, 16000);
    // Bytes per second: 16000 samples of 2 bytes. It must change together with the rate, channel
    // and bit fields around it.
    put_u32(h.data() + 28, 32000);
    put_u16(h.data() + 32, 2);
    put_u16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, data_size);
    return h;
}

std::expected<void, Error> write_wav_file(const std::filesystem::path& path,
                                          std::span<const int16_t> samples) {
    // The size fields hold 32 bits; refuse what they cannot describe rather than wrap.
    if (samples.size() > (std::numeric_limits<uint32_t>::max() - 36u) / 2u)
        return fail(os_error_text(EFBIG));
    UniqueFd fd(TRY(open_private_file(path, O_TRUNC)));

    std::vector<uint8_t> buffer;
    buffer.reserve(kWriteBuffer);
    auto flush = [&]() -> std::expected<void, Error> {
        TRY_VOID(write_fully(fd.get(), buffer.data(), buffer.size()));
        buffer.clear();
        return {};
    };
    const auto empty_header = wav_header(0);
    buffer.insert(buffer.end(), empty_header.begin(), empty_header.end());
    // wav_header(0) still stores 36 as the RIFF size, so these bytes are cleared to make both
    // sizes zero until the samples are written.
    buffer[4] = buffer[5] = buffer[6] = buffer[7] = 0;
    for (int16_t s : samples) {
        // Flushing before a sample would overflow keeps the buffer within its reservation. The
        // first block holds the 44 header bytes and 4074 samples, exactly 8192 bytes.
        if (buffer.size() + 2 > kWriteBuffer)
            TRY_VOID(flush());
        const auto u = static_cast<uint16_t>(s);
        buffer.push_back(static_cast<uint8_t>(u & 0xff));
        buffer.push_back(static_cast<uint8_t>(u >> 8));
    }
    TRY_VOID(flush());

    const auto data_size = static_cast<uint32_t>(samples.size() * 2);
    uint8_t size_field[4];
    put_u32(size_field, 36u + data_size);
    // For 16000 samples this puts 32036 at offset 4, and the write below puts 32000 at offset 40.
    TRY_VOID(write_fully(fd.get(), size_field, 4, 4));
    put_u32(size_field, data_size);
    TRY_VOID(write_fully(fd.get(), size_field, 4, 40));
    // Closed by hand because close can still report a failed write, which a destructor could not
    // pass on.
    if (::close(fd.release()) != 0)
        return fail(os_error_text(errno));
    return {};
}

}  // namespace kesa::audio
