// The record printers and headers of QRNFileServerAdmin, written to a buffer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "QRNFSAPrint.h"

namespace {

// Captures what the printers write while it lives.
class Capture {
public:
    // open_memstream brings buffer_ and size_ up to date on a flush or a close, not on each write.
    Capture() {
        stream_ = ::open_memstream(&buffer_, &size_);
        fsa_set_output(stream_);
    }
    // The order matters: the printers go back to standard output before their stream closes, and
    // the buffer is freed last because fclose still writes to it.
    ~Capture() {
        fsa_set_output(nullptr);
        std::fclose(stream_);
        std::free(buffer_);
    }
    // Without the flush, the buffer and its size could lag behind what the printers wrote.
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    size_t size_ = 0;
    FILE* stream_ = nullptr;
};

TEST(AdminPrinters, StateLines) {
    struct Case {
        int stopping, locked;
        const char* want;
    };
    // All four combinations of the flags: "Stopping" comes before "Locked", and "Running" appears
    // when neither is set.
    for (const Case& c : {Case{1, 1, "Stopping\nLocked\n"}, Case{1, 0, "Stopping\n"}, Case{0, 1, "Locked\n"},
                          Case{0, 0, "Running\n"}}) {
        Capture cap;
        EXPECT_EQ(fsa_printers()->state(nullptr, c.stopping, c.locked), 0);
        EXPECT_EQ(cap.text(), c.want) << c.stopping << c.locked;
    }
}

TEST(AdminPrinters, ResourceLinesAndPercentages) {
    const std::string head = "Resource\t\tTotal (ko)\t Free\tUsed\n" + std::string(52, '-') + "\n";
    // 3 * 2^30 = 3221225472 is above the largest int32_t, 2147483647, so the cast gives a negative
    // value. The expected rows hold if the printer reads it back as unsigned.
    const int32_t tib3 = static_cast<int32_t>(3221225472u);  // 3 TiB in KiB, as the wire's 32 bits carry it
    struct Case {
        const char* what;
        // Three pairs of total and free: shared memory, tables, versions. In the first case 1000
        // and 250 give (1000 - 250) / 1000 = 75%.
        int32_t v[6];
        std::string want;
    };
    // A shared memory total of 0 drops that row, while the two storage rows stay and show 0%.
    // Percentages are cut, not rounded: 20000000 used of 30000000 is 66.67% and prints as 66%.
    const Case cases[] = {
        {"all three",
         {1000, 250, 200, 100, 4, 1},
         head + "Shared memory\t\t      1000        250    75%\nTables storage area\t       200        100    50%\n"
                "Versions storage area\t         4          1    75%\n"},
        {"no shared memory",
         {0, 0, 10, 10, 10, 0},
         head + "Tables storage area\t        10         10     0%\nVersions storage area\t        10          0   100%\n"},
        {"empty areas",
         {0, 0, 0, 0, 0, 0},
         head + "Tables storage area\t         0          0     0%\nVersions storage area\t         0          0     0%\n"},
        {"3 TiB areas",
         {0, 0, tib3, static_cast<int32_t>(3221225472u / 4), tib3, 32212254},
         head + "Tables storage area\t3221225472  805306368    75%\nVersions storage area\t3221225472   32212254    "
                "99%\n"},
        {"20 GiB passes the 32 bits of (total - free) * 100",
         {0, 0, 20971520, 0, 30000000, 10000000},
         head + "Tables storage area\t  20971520          0   100%\nVersions storage area\t  30000000   10000000    "
                "66%\n"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that no text of an earlier case is compared again.
        Capture cap;
        EXPECT_EQ(fsa_printers()->resource(nullptr, c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5]), 0);
        EXPECT_EQ(cap.text(), c.want) << c.what;
    }
}

TEST(AdminPrinters, VersionTaskAndElementLines) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    Capture cap;
    const uint32_t when = 1700000000;  // 2023/11/14 22:13:20 UTC
    fsa_printers()->version_record(nullptr, "CONTENT_1___________", "/++/+-", "ABCDEFGH", 1, 0, 0x244, 5000, 123,
                                   when);
    // An empty directory prints as "new", padded on the left to the six characters of a directory.
    fsa_printers()->version_record(nullptr, "CONTENT_2___________", "", "ABCDEFGI", 0, 1, 0x1000, 7, 30, when);
    // Texts longer than their column are cut: the host to 8 characters, the system and the user to
    // 5.
    fsa_printers()->task_record(nullptr, 3, 1, 0, 12, "hostname-long", "Linux-x", "someone", 4242);
    // State 13 and transaction 9 have no name, so their numbers fill the name columns.
    fsa_printers()->task_record(nullptr, 4, 13, 9, 0, "h", "o", "u", 1);
    fsa_printers()->element_record(nullptr, "ELEM________________", "/++/++", "ABCDEFGH");
    // One capture collects all five records, so this also checks that the record printers add no
    // header of their own.
    EXPECT_EQ(cap.text(),
              "\"CONTENT_1___________\" \"/++/+-\" \"ABCDEFGH\" BIN  0x00000244       5000        123 "
              "2023/11/14 22:13:20\n"
              "\"CONTENT_2___________\" \"   new\" \"ABCDEFGI\" TEXT 0x00001000          7         30 "
              "2023/11/14 22:13:20\n"
              "    3 ADMIN   NONE       12 hostname Linux someo   4242\n"
              "    4 13      9           0 h        o     u          1\n"
              "\"ELEM________________\" \"/++/++\" \"ABCDEFGH\"\n");
}

TEST(AdminPrinters, HeadersOfTheListings) {
    struct Case {
        int operation;
        std::string want;
    };
    // The resources entry is empty here because the resource printer writes its heading together
    // with its rows.
    const Case cases[] = {
        {FSA_ELEMENTS, "ELEMENT_ID             DIR      NAME      \n" + std::string(42, '-') + "\n"},
        {FSA_TASKS, "   ID STATE   TRANS    TIME HOST     OS    USER     PID\n" + std::string(55, '-') + "\n"},
        {FSA_VERSIONS, "CONTENT_ID             DIR      NAME       BIN      OFFSET       SIZE    SZ_COMP TIME\n" +
                           std::string(100, '-') + "\n"},
        {FSA_RESOURCES, ""},
        {FSA_STATE, ""},
        {FSA_NULL, ""},
    };
    for (const Case& c : cases) {
        Capture cap;
        fsa_print_header(c.operation);
        EXPECT_EQ(cap.text(), c.want) << c.operation;
    }
}

}  // namespace
