// The capture file of -sniff: records of every relayed byte, written
// unbuffered one field after another. A write that fails is traced once and
// ends the capture (the file then stops inside a record); relaying goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace proxy {

class CaptureFile {
public:
    // Creates the file mode 0600 under a temporary name and renames it over
    // `path`; an existing link, device, FIFO or folder at `path` is refused.
    // False with errno set (EINVAL: an existing entry that is no regular file).
    bool Open(const std::string& path);
    bool IsOpen() const { return fd_ >= 0; }

    void NewConnection(int slot, int targetPort);
    void CloseConnection(int slot);
    void ClientMessage(int slot, const void* data, size_t length);
    void ServerMessage(int slot, const void* data, size_t length);

    ~CaptureFile();
    CaptureFile() = default;
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

private:
    void write_bytes(const void* data, size_t length);
    void write_int(int32_t value);
    void message(uint8_t type, int slot, const void* data, size_t length);
    bool writable() const { return fd_ >= 0 && !failed_; }
    int fd_ = -1;
    std::string path_;
    // A write failed (a full disk, a size limit): said once, nothing more is
    // written, the relay goes on.
    bool failed_ = false;
};

}  // namespace proxy
