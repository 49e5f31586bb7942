/*
 * Writes relay events as a byte stream: a type byte, a little-endian slot, then whatever that type
 * carries. Open must succeed first; until then the record methods do nothing. They all end in
 * write_bytes, whose first failure sets a flag that silences later writes until the next
 * successful Open.
 */
#include "ProxyCapture.h"

#include "StagedFile.h"

#include "ByteOrder.h"
#include "ProxyFormats.h"
#include "ProxyTrace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace proxy {

bool CaptureFile::Open(const std::string& path) {
    struct stat st{};
    // lstat looks at the entry itself, so a link is refused rather than followed. A missing path
    // makes lstat fail and passes on to creation.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    const std::string temporary = base::temporary_beside(path, ".XXXXXX");
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    // mkostemp creates the name exclusively (never through a link), mode 0600.
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    if (::rename(name.data(), path.c_str()) != 0) {
        // unlink and close may overwrite errno, and the caller needs the reason rename failed.
        const int err = errno;
        ::unlink(name.data());
        ::close(fd);
        errno = err;
        return false;
    }
    // The old descriptor is closed only once the new file is in place, so a failed Open leaves a
    // running capture untouched.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    path_ = path;
    failed_ = false;
    return true;
}

CaptureFile::~CaptureFile() {
    if (fd_ >= 0) ::close(fd_);
}

void CaptureFile::write_bytes(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0 && writable()) {
        ssize_t r = ::write(fd_, p, length);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // A return of 0 sets no errno, so it is reported as a full disk.
            const int e = r < 0 ? errno : ENOSPC;
            failed_ = true;
            Trace(0) << "Capture file [" << path_ << "] could not be written (" << std::strerror(e)
                     << "): the capture is incomplete from here on; relaying goes on";
            return;
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        p += r;
        length -= static_cast<size_t>(r);
    }
}

void CaptureFile::write_int(int32_t value) {
    if (!writable()) return;
    uint8_t b[4];
    base::store_u32le(b, static_cast<uint32_t>(value));
    write_bytes(b, 4);
}

void CaptureFile::NewConnection(int slot, int targetPort) {
    if (fd_ < 0) return;
    uint8_t type = CAPTURE_NEW_CONNECTION;
    write_bytes(&type, 1);
    write_int(slot);
    write_int(targetPort);
}

void CaptureFile::CloseConnection(int slot) {
    if (fd_ < 0) return;
    uint8_t type = CAPTURE_CLOSE_CONNECTION;
    write_bytes(&type, 1);
    write_int(slot);
}

// A 5-byte payload makes a 14-byte record: 1 for the type, 4 for the slot, 4 for the length, then
// the data.
void CaptureFile::message(uint8_t type, int slot, const void* data, size_t length) {
    if (fd_ < 0) return;
    write_bytes(&type, 1);
    write_int(slot);
    write_int(static_cast<int32_t>(length));
    write_bytes(data, length);
}

void CaptureFile::ClientMessage(int slot, const void* data, size_t length) {
    message(CAPTURE_CLIENT_MESSAGE, slot, data, length);
}

void CaptureFile::ServerMessage(int slot, const void* data, size_t length) {
    message(CAPTURE_SERVER_MESSAGE, slot, data, length);
}

}  // namespace proxy
