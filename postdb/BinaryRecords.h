// Byte-order letters and swapping, the reader of unformatted sequential record
// files (first byte 'K', records framed in segments of at most 128 bytes), a
// file size and date query, and the small list helpers the database uses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string_view>

// Stores the machine's byte-order letter ('L' or 'B') and real-format letter
// ('I' IEEE, 'V' VAX), found from the first byte of the single-precision 1.0.
void MachineByteOrder(char& byteOrder, char& realFormat);
// The machine's own byte-order letter.
char MachineByteOrderLetter();

// The byte order a stored 32-bit word holding a small positive number (below
// 2^24) was written in: 'B' when its last byte is non-zero, else 'L'. A null
// pointer or a zero word gives the machine's letter.
char ByteOrderOf(const void* word);

std::int32_t SwapInt32(std::int32_t value);
// The real whose bytes are the 4 (8) bytes at `bytes`, reversed.
float SwapFloat(const void* bytes);
double SwapDouble(const void* bytes);

// An open record file; closing happens when the pointer goes.
struct RecordFileCloser {
    void operator()(std::FILE* f) const noexcept;
};
using RecordFile = std::unique_ptr<std::FILE, RecordFileCloser>;

// Opens the file for binary reading and checks its first byte is 'K'; null
// when the file is missing or the byte differs. The name is a stored (Windows
// form) path text.
RecordFile OpenRecordFile(std::u16string_view fileName);
RecordFile OpenRecordFileNarrow(std::string_view fileName);
// Reads one record of exactly `length` bytes into `buffer`: 1, or 0 when the
// framing does not match that length or the file ends.
int ReadRecord(std::FILE* stream, void* buffer, std::int32_t length);
// Closes and frees the stream (a null one is ignored); 1.
int CloseRecordFile(RecordFile& stream);

// The file's modification time (seconds since 1970) and size; 1, or 0 (and
// nothing stored) when the file cannot be examined.
int FileSizeAndDate(const char* narrowPath, std::int64_t& modified, std::int64_t& size);

// List helpers over lists of pointers owned elsewhere.
template <class T>
T* ListRemoveHead(std::list<T*>& list) {
    if (list.empty()) return nullptr;
    T* element = list.front();
    list.pop_front();
    return element;
}
// Removes every node, stopping early after a node whose element is null.
template <class T>
void ListRemoveAll(std::list<T*>& list) {
    while (!list.empty()) {
        if (ListRemoveHead(list) == nullptr) break;
    }
}

// The shared routine for trivial operations that always give 0.
int ReturnZero();
