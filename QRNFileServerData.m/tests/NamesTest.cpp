// Archive names, version and element records, and the data layer's reporter.
#include "ByteOrder.h"
#include "Catalogue.h"
#include "QRNError.h"
#include "QRNFSDArchiveName.h"
#include "QRNFSDElement.h"
#include "QRNFSDError.h"
#include "QRNFSDVersion.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

int64_t g_now = 0x12345678;
int64_t test_clock() { return g_now; }

class Names : public ::testing::Test {
protected:
    void SetUp() override {
        err_clear();
        sem_start(0);
        ASSERT_EQ(shm_start(1 << 20, nullptr), 0);
        fn_set_clock(test_clock);
        g_now = 0x12345678;
        ASSERT_EQ(fn_start(), 0);
    }
    void TearDown() override {
        fn_stop();
        fn_set_clock(nullptr);
        EXPECT_EQ(shm_stop(), 0);
        err_clear();
    }
};

TEST_F(Names, ArchiveNamesFromTimeAndCounter) {
    EXPECT_EQ(std::string(fn_alloc()), "S3Mo2U++");
    EXPECT_EQ(std::string(fn_alloc()), "S3Mo2U2+");
    char buf[FSD_NAME_SIZE];
    fn_encode(0x12345678, 65535, buf);
    EXPECT_EQ(std::string(buf), "S3Mo2jzz");

    // Within one second only the counter's symbols change; after 65536 names the
    // counter is back at its start and the time has moved on by a second, so no
    // name comes twice.
    std::set<std::string> seen = {"S3Mo2U++", "S3Mo2U2+"};
    for (int i = 2; i < 65536; ++i) {
        std::string n = fn_alloc();
        EXPECT_EQ(n.substr(0, 5), "S3Mo2");
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 65536u);
    std::string wrapped = fn_alloc();
    fn_encode(0x12345679, 0, buf);
    EXPECT_EQ(wrapped, std::string(buf));
    EXPECT_EQ(wrapped.substr(6), "++");
}

TEST_F(Names, TimeNeverGoesBackAndTakenNamesAreSkipped) {
    char buf[FSD_NAME_SIZE];
    g_now = 1000;
    std::string first = fn_alloc();
    g_now = 900;  // the clock is put back
    std::string second = fn_alloc();
    fn_encode(1000, 1, buf);
    EXPECT_EQ(second, std::string(buf));
    EXPECT_NE(first, second);

    // A restart makes the same names again; the ones a folder holds are passed.
    fn_stop();
    ASSERT_EQ(fn_start(), 0);
    testing_support::TempDir dir;
    g_now = 1000;
    fn_encode(1000, 0, buf);
    dir.write(buf, "x");
    fn_encode(1000, 1, buf);
    dir.write(buf, "x");
    const char* name = fn_alloc_free(dir.str().c_str());
    ASSERT_NE(name, nullptr);
    fn_encode(1000, 2, buf);
    EXPECT_EQ(std::string(name), std::string(buf));
    // A folder that does not exist yet has every name free.
    name = fn_alloc_free(dir.file("none").c_str());
    fn_encode(1000, 3, buf);
    EXPECT_EQ(std::string(name), std::string(buf));
}

TEST(NumToName, ShortAndLongForms) {
    struct Case {
        uint32_t n;
        int short_form;
        const char* want;
    };
    for (Case c : {Case{0, 1, "++"}, Case{1, 1, "+-"}, Case{64, 1, "-+"}, Case{4095, 1, "zz"}, Case{4096, 1, "++"},
                   Case{0, 0, "++++++"}, Case{63, 0, "+++++z"}, Case{0xFFFFFFFF, 0, "1zzzzz"}, Case{0xFFFFFF, 0, "++zzzz"}}) {
        EXPECT_EQ(std::string(num_to_name(c.n, c.short_form)), c.want) << c.n;
    }
}

// The folder and archive name of a table record, as one flipped bit or a
// hostile hand leaves them: only what the store writes passes.
TEST(NumToName, ArchiveFieldsReadFromATable) {
    struct Case {
        const char* dir;
        const char* name;
        bool incoming, sound;
    } cases[] = {
        {"/++/++", "S3Mo2U++", false, true},
        {"/zz/-0", "zzzzzzzz", false, true},
        {"", "S3Mo2U++", true, true},
        {"/x", "S3Mo2U++", true, true},       // the folder of a new version is not used
        {"", "S3Mo2U++", false, false},       // a classified version lies in a leaf folder
        {"-++/++", "S3Mo2U++", false, false}, // the slash with one bit flipped
        {"/++-++", "S3Mo2U++", false, false},
        {"/++", "S3Mo2U++", false, false},
        {"/../..", "S3Mo2U++", false, false},
        {"/++/+", "S3Mo2U++", false, false},
        {"/++/++", "S3Mo2U+", false, false},
        {"/++/++", "../..+++", false, false},
        {"/++/++", "S3M\xEF" "2U++", false, false},
        {"/++/++", "S3Mo2U++", false, true},
        {"/++/++", "", true, false},
        {"/++/++", "S3M 2U++", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fn_fields_sound(c.dir, c.name, c.incoming), c.sound) << c.dir << " " << c.name << " " << c.incoming;
}

TEST(Records, TableDataLayout) {
    ver_record* v = ver_new(nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->id), std::string(20, '_'));
    EXPECT_EQ(v->flags, VER_FLAG_NEW);
    EXPECT_EQ(v->dir[0], '\0');
    EXPECT_EQ(v->size, 0);
    std::strcpy(v->dir, "/AB/cd");
    std::strcpy(v->name, "S3Mo2U++");
    v->flags = VER_FLAG_BINARY;
    v->offset = 0x1200;
    v->size = 70000;
    v->stored = 1234;
    v->time = 0xA1B2C3D4;
    uint8_t data[VER_DATA_SIZE];
    ver_to_data(v, data);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 7), std::string("/AB/cd\0", 7));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 7), 9), std::string("S3Mo2U++\0", 9));
    EXPECT_EQ(base::load_u32le(data + 16), 1u);
    EXPECT_EQ(base::load_u32le(data + 20), 0x1200u);
    EXPECT_EQ(base::load_u32le(data + 24), 70000u);
    EXPECT_EQ(base::load_u32le(data + 28), 1234u);
    EXPECT_EQ(base::load_u32le(data + 32), 0xA1B2C3D4u);
    // Stored text without its zero byte is still read as a terminated field.
    std::memset(data, 'x', 16);
    ver_record* w = ver_new("abcdefghijklmnopqrst");
    ver_from_data(w, data);
    EXPECT_EQ(std::string(w->dir), "xxxxxx");
    EXPECT_EQ(std::string(w->name), "xxxxxxxx");
    EXPECT_EQ(w->stored, 1234);
    ver_free(v);
    ver_free(w);

    elem_record* e = elem_new("element_id_000000001", "/zz", "S3Mo2U2+");
    uint8_t ed[ELEM_DATA_SIZE];
    elem_to_data(e, ed);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ed), 16), std::string("/zz\0\0\0\0S3Mo2U2+\0", 16));
    elem_record* f = elem_new(nullptr, nullptr, nullptr);
    elem_from_data(f, ed);
    EXPECT_EQ(std::string(f->dir), "/zz");
    EXPECT_EQ(std::string(f->name), "S3Mo2U2+");
    elem_free(e);
    elem_free(f);
}

TEST(FsdError, EveryCodeFindsItsTextsWithTheArgumentInPlace) {
    struct Case {
        int code;
        const char* context;
        const char* error;
        const char* advice;
        int severity;
    };
    const Case cases[] = {
        {0, "READC", "ARCH_MAGIC", "ARCH_MAGICA", 2},
        {1, "READC", "ARCH_SIZE", "ARCH_SIZEA", 2},
        {2, "READC", "ARCH_VERSION", "ARCH_VERSIONA", 2},
        {3, "READC", "DEL_VERSION", "DEL_VERSIONA", 2},
        {4, "READC", "DIR_CORRUPT", "DIR_CORRUPTA", 2},
        {5, "DIR_CHECKC", "DIR_EXIST", "DIR_EXISTA", 2},
        {6, "DIR_LOGC", "DIR_LOG", "DIR_LOGA", 2},
        {7, "DIR_CHECKC", "DIR_NDIR", "DIR_NDIRA", 2},
        {8, "DIR_CHECKC", "DIR_NFILE", "DIR_NFILEA", 2},
        {9, "DIR_NOVALIDC", "DIR_NOVALID", "DIR_NOVALIDA", 2},
        {10, "DIR_CHECKC", "DIR_WRONG_NUM", "DIR_WRONG_NUMA", 2},
        {11, "DIR_NOT_EMPTYC", "DIR_NOT_EMPTY", "DIR_NOT_EMPTYA", 2},
        {12, "OVERFLOWC", "OVERFLOW", "OVERFLOWA", 2},
        {13, "READC", "READ", "READA", 2},
        {14, "SAVEC", "SAVE", "SAVEA", 2},
        {15, "WRITEC", "WRITE", "WRITEA", 3},
    };
    for (const Case& c : cases) {
        err_clear();
        fsd_error(__FILE__, __LINE__, c.code, "/store/ARG");
        std::string report = err_format_pending();
        for (const char* key : {c.context, c.error, c.advice}) {
            auto t = catalogue_text("QRNFSD", key);
            ASSERT_TRUE(t) << key;
            // Every text of the report is there, with the argument where its text asks for one.
            std::string want = t->find("%s") != std::string::npos ? catalogue_fill(*t, {"/store/ARG"}) : *t;
            EXPECT_NE(report.find(want), std::string::npos) << c.code << " " << key << "\n" << report;
        }
        EXPECT_NE(report.find("/store/ARG"), std::string::npos) << c.code;
        EXPECT_EQ(err_pending_severity(), c.severity) << c.code;
        EXPECT_EQ(err_pending_count(), 1);
    }
    err_clear();
    fsd_error(__FILE__, __LINE__, 16, "x");
    EXPECT_NE(err_format_pending().find("Unexpected error identifier (16)"), std::string::npos);
    EXPECT_EQ(err_pending_count(), 1);
    err_clear();
}

}  // namespace
