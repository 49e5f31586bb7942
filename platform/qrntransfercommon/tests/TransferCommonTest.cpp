// qrntransfercommon: framing on a socket, last error messages, file calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "QRNError.h"
#include "QRNTransferCommon.h"
#include "TempDir.h"

using testing_support::TempDir;

namespace {

// The size goes in the second field, where the receiver looks for it, and blanks pad the text to
// exactly `len` bytes: size 5 gives "0 5 3 1 ..." stretched to 146, since the framing relies on an
// agreed header length.
std::string header_of(uint64_t size, size_t len = 146) {
    std::string h = "0 " + std::to_string(size) + " 3 1 2 3 4 5 6 ID USER HOST UNIX";
    h.resize(len, ' ');
    return h;
}

// The mask 07777 keeps setuid, setgid and sticky in the result, so a setuid bit left on a file
// makes a comparison with 0755 fail (04755).
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the test early.
struct Umask {
    mode_t old;
    explicit Umask(mode_t m) : old(::umask(m)) {}
    ~Umask() { ::umask(old); }
};

}  // namespace

TEST(TransferCommon, FramesOnASocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(send_msg(fds[0], header_of(5), "hello", 5), 0);
    // Both messages are on the socket before the first read, so get_msg has to stop at the end of
    // the first one. They are small enough for the socket to buffer without a reader.
    ASSERT_EQ(send_msg(fds[0], header_of(0), nullptr, 0), 0);
    auto a = get_msg(fds[1], 146);
    ASSERT_TRUE(a);
    // 146 header bytes, one zero byte and 5 payload bytes make 152; the payload therefore starts
    // at offset 147.
    EXPECT_EQ(a->size(), 146u + 1 + 5);
    EXPECT_EQ(a->substr(147), "hello");
    EXPECT_EQ((*a)[146], '\0');
    auto b = get_msg(fds[1], 146);
    ASSERT_TRUE(b);
    // An empty payload still has its zero byte after the header, hence 147 and not 146.
    EXPECT_EQ(b->size(), 147u);
    // One byte past the limit makes no message.
    ASSERT_EQ(send_msg(fds[0], header_of(QRN_MSG_MAX_PAYLOAD + 1), nullptr, 0), 0);
    // The header announces 67108865 bytes and none follow, so the refusal has to come from the
    // header alone and not from waiting for a payload.
    EXPECT_FALSE(get_msg(fds[1], 146));
    EXPECT_EQ(get_msg_failure(), MsgFailure::malformed);
    ::close(fds[0]);
    EXPECT_FALSE(get_msg(fds[1], 146));
    EXPECT_EQ(get_msg_failure(), MsgFailure::closed);
    ::close(fds[1]);
}

// The header and the payload apart: the same messages and the same failures.
TEST(TransferCommon, FramesInTwoParts) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // 3 MiB is more than a socket pair normally buffers, so the sends need their own thread while
    // this one reads.
    const std::string block(3 << 20, 'b');
    std::thread writer([&] {
        send_msg(fds[0], header_of(block.size()), block.data(), block.size());
        send_msg(fds[0], header_of(0), nullptr, 0);
        send_msg(fds[0], header_of(QRN_MSG_MAX_PAYLOAD + 1), nullptr, 0);
        // A payload cut short by the peer's close.
        const std::string h = header_of(10);
        ::send(fds[0], h.data(), h.size(), MSG_NOSIGNAL);
        ::send(fds[0], "\0abc", 4, MSG_NOSIGNAL);
        ::close(fds[0]);
    });
    // Both strings start with old text, to show that a receive replaces their contents and does
    // not append.
    std::string head = "left over", payload = "left over";
    ASSERT_TRUE(get_msg_parts(fds[1], 146, head, payload));
    EXPECT_EQ(head, header_of(block.size()) + '\0');
    EXPECT_EQ(payload, block);
    ASSERT_TRUE(get_msg_parts(fds[1], 146, head, payload));
    EXPECT_EQ(head, header_of(0) + '\0');
    EXPECT_EQ(payload, "");
    EXPECT_FALSE(get_msg_parts(fds[1], 146, head, payload));
    EXPECT_EQ(get_msg_failure(), MsgFailure::malformed);
    // The header promises 10 bytes, but only the zero byte and "abc" arrive before the close. The
    // frame was well formed as far as it came, so the failure is `closed` and not `malformed`.
    EXPECT_FALSE(get_msg_parts(fds[1], 146, head, payload));
    EXPECT_EQ(get_msg_failure(), MsgFailure::closed);
    writer.join();
    ::close(fds[1]);
}

TEST(TransferCommon, SendGivesUpWhenThePeerTakesNothing) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    qrn_set_io_timeout(200);
    std::string big(8 << 20, 'x');
    // Nobody reads fds[1], so 8 MiB fills the buffers and the send stalls until the 200 ms set
    // above run out.
    EXPECT_EQ(send_msg(fds[0], header_of(big.size()), big.data(), big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // get_socket_error translates errno, so no call that could change errno may come between the
    // send and this check.
    EXPECT_EQ(get_socket_error(), 10060);
    // The time-out stays with the thread, and later tests may run on this one, so the default is
    // put back.
    qrn_set_io_timeout(300000);
    // A closed peer: an error, no SIGPIPE.
    ::close(fds[1]);
    EXPECT_EQ(send_msg(fds[0], header_of(3), "abc", 3), -1);
    ::close(fds[0]);
    errno = EINTR;
    EXPECT_EQ(get_socket_error(), SOCK_EINTR);
}

TEST(TransferCommon, LastErrorMessageIsPerThread) {
    store_last_error_message("#ERR# Cannot open control file %s\n", "/a/b");
    EXPECT_EQ(get_last_error_message(), "#ERR# Cannot open control file /a/b\n");
    // Six "%s" meet five texts: the null third one and the missing sixth one both become empty,
    // "%d" is copied as it stands and "%%" shrinks to "%".
    store_last_error_message("%s-%s-%s-%s-%s-%s %d 100%%", "1", "2", nullptr, "4", "5");
    EXPECT_EQ(get_last_error_message(), "1-2--4-5- %d 100%");
    std::thread([] {
        // A new thread starts with an empty message, and what it stores must not show up in the
        // outer thread's text checked after the join.
        EXPECT_EQ(get_last_error_message(), "");
        store_last_error_message("other");
    }).join();
    EXPECT_EQ(get_last_error_message(), "1-2--4-5- %d 100%");
}

TEST(TransferCommon, FileCalls) {
    TempDir dir;
    Umask mask(022);
    const std::string f = dir.file("f.bin");
    // Only permission bits count, then the umask.
    int fd = create_file(f.c_str(), 04777, 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(write_file(fd, "0123456789", 10), 0);
    // The date is set after the write, because a later write would move the modification time
    // again. The value is above 2147483647, the largest signed 32-bit time.
    ASSERT_EQ(set_last_mod_date_file(fd, 4102444800), 0);  // 2100-01-01, past 32 bits
    ASSERT_EQ(close_file(fd), 0);
    // 04777 loses its setuid bit and becomes 0777; the umask 022 then leaves 0755.
    EXPECT_EQ(mode_of(f), 0755u);
    struct stat st {};
    ::stat(f.c_str(), &st);
    EXPECT_EQ(st.st_mtime, 4102444800);

    // Reads are whole up to the size asked for, shorter only at the end.
    fd = open_file(f.c_str(), 0);
    ASSERT_GE(fd, 0);
    char buf[8];
    EXPECT_EQ(read_file(fd, buf, 8), 8);
    EXPECT_EQ(read_file(fd, buf, 8), 2);
    EXPECT_EQ(read_file(fd, buf, 8), 0);
    close_file(fd);
    EXPECT_EQ(get_file_contents(f.c_str()), "0123456789");

    // append_file (path, 493, 0): appends, creating with 0755 less the umask.
    const std::string log = dir.file("trace.txt");
    for (const char* line : {"one\n", "two\n"}) {
        fd = append_file(log.c_str(), 493, 0);
        ASSERT_GE(fd, 0);
        write_file(fd, line, 4);
        close_file(fd);
    }
    EXPECT_EQ(get_file_contents(log.c_str()), "one\ntwo\n");
    EXPECT_EQ(mode_of(log), 0755u);
    // create_file truncates an existing file.
    fd = create_file(log.c_str(), 0600, 0);
    close_file(fd);
    EXPECT_EQ(get_file_contents(log.c_str()), "");

    // Links, folders and FIFOs are refused, with a message naming the path.
    ASSERT_EQ(::symlink(f.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(create_file(dir.file("link").c_str(), 0644, 0), -1);
    EXPECT_NE(get_last_error_message().find(dir.file("link")), std::string::npos);
    EXPECT_EQ(append_file(dir.file("link").c_str(), 0644, 0), -1);
    EXPECT_EQ(create_file(dir.file("fifo").c_str(), 0644, 0), -1);
    // This FIFO has no writer, so a plain blocking open for reading would hang here; the call has
    // to refuse it without waiting.
    EXPECT_EQ(open_file(dir.file("fifo").c_str(), 0), -1);
    // Linux lets a folder be opened read-only, so this refusal depends on a check of the file
    // type.
    EXPECT_EQ(open_file(dir.str().c_str(), 0), -1);
    EXPECT_FALSE(get_file_contents(dir.file("missing").c_str()));
    EXPECT_NE(get_last_error_message().find("missing"), std::string::npos);
    EXPECT_EQ(get_file_contents(f.c_str()), "0123456789");  // the link's target is untouched
}
