/*
 * Checks the mapping of errno values to Windows file error codes, and of errno and getaddrinfo
 * results to socket codes. The two errno mappings are separate: EACCES is 5 in one and 10013 in
 * the other. Several errno values may share one code, as ENOSPC and EDQUOT do.
 */
#include "WinError.h"
#include "TempDir.h"

#include <cerrno>
#include <netdb.h>
#include <gtest/gtest.h>

using namespace base;

TEST(WinError, ErrnoTable) {
    const std::pair<int, uint32_t> cases[] = {
        {0, 0},         {ENOENT, 2},   {EACCES, 5},        {EBADF, 6},   {EMFILE, 4},
        {ENOMEM, 8},    {EROFS, 19},   {EWOULDBLOCK, 32},  {ENOSPC, 112}, {EDQUOT, 112},
        {EEXIST, 183},  {ENOTEMPTY, 183}, {ENAMETOOLONG, 206}, {ENOTDIR, 267}, {EIO, 1117},
        {ELOOP, 1921},  // a loop of links: the name cannot be resolved, not a general failure
    };
    for (auto [err, code] : cases) EXPECT_EQ(win_code_from_errno(err), code) << err;
}

// Given a path, ENOENT is refined by looking at the disk: the folder exists in the first case,
// giving 2, and nodir does not, giving 3.
TEST(WinError, MissingParentIsPathNotFound) {
    testing_support::TempDir dir;
    EXPECT_EQ(win_code_from_errno(ENOENT, dir.file("missing.txt").c_str()), 2u);
    EXPECT_EQ(win_code_from_errno(ENOENT, dir.file("nodir/missing.txt").c_str()), 3u);
}

TEST(WinError, SocketCodes) {
    const std::pair<int, int> cases[] = {
        {0, 0},         {EINTR, 10004},   {EACCES, 10013},       {EINVAL, 10022},    {EMFILE, 10024},
        {EAGAIN, 10035}, {EINPROGRESS, 10036}, {EALREADY, 10037}, {EADDRINUSE, 10048}, {ECONNRESET, 10054},
        {EPIPE, 10058}, {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
    };
    for (auto [err, code] : cases) EXPECT_EQ(sock_code_from_errno(err), code) << err;
    EXPECT_EQ(sock_code_from_gai(EAI_NONAME, 0), 11001);
    EXPECT_EQ(sock_code_from_gai(EAI_AGAIN, 0), 11002);
    EXPECT_EQ(sock_code_from_gai(EAI_FAIL, 0), 11003);
    // EAI_SYSTEM defers to the errno passed second, so ECONNREFUSED gives 10061 as in the table
    // above.
    EXPECT_EQ(sock_code_from_gai(EAI_SYSTEM, ECONNREFUSED), 10061);
}
