// The Windows system error codes the originals reported, derived from errno.
#pragma once

#include <cstdint>

namespace base {

// The codes the programs name; others pass through win_code_from_errno.
enum WinCode : uint32_t {
    WIN_SUCCESS = 0,
    WIN_FILE_NOT_FOUND = 2,
    WIN_PATH_NOT_FOUND = 3,
    WIN_TOO_MANY_OPEN_FILES = 4,
    WIN_ACCESS_DENIED = 5,
    WIN_INVALID_HANDLE = 6,
    WIN_NOT_ENOUGH_MEMORY = 8,
    WIN_WRITE_PROTECT = 19,
    WIN_NOT_SAME_DEVICE = 17,
    WIN_GEN_FAILURE = 31,
    WIN_SHARING_VIOLATION = 32,
    WIN_NOT_SUPPORTED = 50,
    WIN_INVALID_PARAMETER = 87,
    WIN_BROKEN_PIPE = 109,
    WIN_DISK_FULL = 112,
    WIN_BUSY = 170,
    WIN_ALREADY_EXISTS = 183,
    WIN_FILENAME_EXCED_RANGE = 206,
    WIN_DIRECTORY = 267,
    WIN_OPERATION_ABORTED = 995,
    WIN_IO_DEVICE = 1117,
    WIN_CANT_RESOLVE_FILENAME = 1921,  // a loop of symbolic links (ELOOP)
    WIN_TIMEOUT = 1460,
};

// The Windows code for an errno value. ENOENT is "file not found" (2) unless
// `path` is given and its parent folder is missing too, which is "path not
// found" (3).
uint32_t win_code_from_errno(int err, const char* path = nullptr) noexcept;

// The Windows Sockets code of an errno value (EINTR 10004, ECONNREFUSED
// 10061, ...); 0 stays 0 and a value with no counterpart is passed through.
int sock_code_from_errno(int err) noexcept;

// The Windows Sockets code of a getaddrinfo result: EAI_NONAME 11001 "host
// not found", EAI_AGAIN 11002, EAI_FAIL 11003, EAI_SYSTEM through errno.
int sock_code_from_gai(int rc, int err) noexcept;

}  // namespace base
