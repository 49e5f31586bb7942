#include "WinError.h"
#include "TempDir.h"

#include <cerrno>
#include <gtest/gtest.h>

using namespace base;

TEST(WinError, ErrnoTable) {
    const std::pair<int, uint32_t> cases[] = {
        {0, 0},         {ENOENT, 2},   {EACCES, 5},        {EBADF, 6},   {EMFILE, 4},
        {ENOMEM, 8},    {EROFS, 19},   {EWOULDBLOCK, 32},  {ENOSPC, 112}, {EDQUOT, 112},
        {EEXIST, 183},  {ENOTEMPTY, 183}, {ENAMETOOLONG, 206}, {ENOTDIR, 267}, {EIO, 1117},
    };
    for (auto [err, code] : cases) EXPECT_EQ(win_code_from_errno(err), code) << err;
}

TEST(WinError, MissingParentIsPathNotFound) {
    testing_support::TempDir dir;
    EXPECT_EQ(win_code_from_errno(ENOENT, dir.file("missing.txt").c_str()), 2u);
    EXPECT_EQ(win_code_from_errno(ENOENT, dir.file("nodir/missing.txt").c_str()), 3u);
}
