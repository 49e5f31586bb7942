/*
 * Finds byte orders, reverses stored numbers, and reads framed record files. The order letter
 * comes either from the machine's own 1.0f or from a small stored number. A record file is opened
 * and checked first, then ReadRecord is called with the length the caller expects, and the stream
 * is closed by its owning pointer.
 */
#include "BinaryRecords.h"
#include "RegularFile.h"

#include <fcntl.h>
#include <unistd.h>

#include "ByteOrder.h"
#include "HostPath.h"
#include "WideString.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <string>

void MachineByteOrder(char& byteOrder, char& realFormat) {
    const float one = 1.0f;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    // 1.0f is 3F 80 00 00 with the high byte first, so a little-endian IEEE machine shows 00. An
    // unknown byte leaves both letters as the caller set them.
    switch (first) {
    case 0x00: byteOrder = 'L'; realFormat = 'I'; break;
    case 0x3F: byteOrder = 'B'; realFormat = 'I'; break;
    case 0x80: byteOrder = 'L'; realFormat = 'V'; break;
    default: break;
    }
}

char MachineByteOrderLetter() {
    char order = 'L', real = 'I';
    MachineByteOrder(order, real);
    return order;
}

char ByteOrderOf(const void* word) {
    if (!word) return MachineByteOrderLetter();
    unsigned char b[4];
    std::memcpy(b, word, 4);
    if ((b[0] | b[1] | b[2] | b[3]) == 0) return MachineByteOrderLetter();
    // 160 is stored as 00 00 00 A0 in big-endian order and as A0 00 00 00 in little-endian order.
    return b[3] != 0 ? 'B' : 'L';
}

std::int32_t SwapInt32(std::int32_t value) {
    return static_cast<std::int32_t>(base::swap32(static_cast<std::uint32_t>(value)));
}

float SwapFloat(const void* bytes) {
    std::uint32_t v;
    std::memcpy(&v, bytes, 4);
    return std::bit_cast<float>(base::swap32(v));
}

double SwapDouble(const void* bytes) {
    std::uint64_t v;
    std::memcpy(&v, bytes, 8);
    return std::bit_cast<double>(base::swap64(v));
}

void RecordFileCloser::operator()(std::FILE* f) const noexcept {
    if (f) std::fclose(f);
}

RecordFile OpenRecordFileNarrow(std::string_view fileName) {
    const std::string path = base::host_path(fileName);
    if (path.empty()) return {};
    const int fd = base::open_regular(path, O_RDONLY);
    if (fd < 0) return {};
    RecordFile file(::fdopen(fd, "rb"));
    // Once fdopen succeeds the stream owns the descriptor; only on failure must it be closed by
    // hand.
    if (!file) {
        ::close(fd);
        return {};
    }
    // This consumes the 'K', so the returned stream stands at the first record.
    if (std::fgetc(file.get()) != 'K') return {};
    return file;
}

RecordFile OpenRecordFile(std::u16string_view fileName) {
    return OpenRecordFileNarrow(WideToNarrow(fileName));
}

int ReadRecord(std::FILE* stream, void* buffer, std::int32_t length) {
    if (!stream || length <= 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::int32_t remaining = length;
    bool continued = false;
    // Each segment carries its length byte before and after the data, and 129 stands for 128 bytes
    // with more to follow. A record of 200 bytes is 129, 128 bytes, 129, then 72, 72 bytes, 72.
    while (remaining > 0) {
        if (std::ferror(stream) || std::feof(stream)) return 0;
        const int lead = std::fgetc(stream);
        if (lead == EOF) return 0;
        std::int32_t count;
        if (lead == 129) {
            count = 128;
            continued = true;
        } else {
            if (lead != remaining) return 0;
            count = lead;
            continued = false;
        }
        if (count > remaining) return 0;
        if (std::fread(out, 1, static_cast<std::size_t>(count), stream) != static_cast<std::size_t>(count))
            return 0;
        if (std::fgetc(stream) != lead) return 0;
        out += count;
        remaining -= count;
    }
    // A record whose last segment still announced a continuation is longer than the caller asked
    // for.
    if (continued || std::ferror(stream)) return 0;
    return 1;
}

int CloseRecordFile(RecordFile& stream) {
    stream.reset();
    return 1;
}

int FileSizeAndDate(const char* narrowPath, std::int64_t& modified, std::int64_t& size) {
    if (!narrowPath) return 0;
    const std::string path = base::host_path(narrowPath);
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
    modified = static_cast<std::int64_t>(st.st_mtime);
    size = static_cast<std::int64_t>(st.st_size);
    return 1;
}

int ReturnZero() { return 0; }
