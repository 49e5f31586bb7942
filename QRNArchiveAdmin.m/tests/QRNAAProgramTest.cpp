// QRNArchiveAdmin run as a user runs it: new archives, versions of a store
// made by the file server copied out and into a new archive, deleted marks,
// first-layout archives, the offsets and files it refuses, and -add and -get
// runs that fail (in this process under the store's fault hook, or on a cut
// archive), which leave the archive and an older output as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "FaultFs.h"
#include "ByteOrder.h"
#include "Loopback.h"
#include "QRNAACommand.h"
#include "QRNFSServedStore.h"
#include "QRNFSStoreCheck.h"
#include "QRNFSV1Store.h"
#include "StreamHelpers.h"
#include "TempDir.h"

#if defined(QRNAA_PROGRAM) && defined(QRNFS_PROGRAM) && defined(QRN_PUT_PROGRAM)

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const EnvChanges kEnv = {{"TZ", "UTC"}, {"QRN_TRACE", std::nullopt}};

RunResult aa(const std::vector<std::string>& args, const std::string& workdir = {}) {
    return run_program(QRNAA_PROGRAM, args, kEnv, 120s, workdir);
}

const std::string kHeader = "    OFFSET D IDENT                  ELEM_ID                BIN       SIZE    SZ_COMP       TIME TIME\n" +
                            std::string(113, '-') + "\n";

std::string bytes_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 7;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 5);
    }
    return s;
}

// The plain bytes of a compressed stream, or "!" when it does not decode.
std::string decompress(const std::string& stream) {
    std::string out;
    return testing_support::decompress(stream, &out) ? out : "!";
}

struct Served {
    std::string id, dir, name, source;
    long offset = 0;
};

// A store with classified versions, made once; each test reads its archives
// through a copy.
class ArchiveAdmin : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        golden_ = new TempDir;
        store_test::ServedStore s(golden_->str(), QRNFS_PROGRAM);
        std::string error;
        bool ok = s.format(error) && s.start(error);
        for (int i = 0; ok && i < 2; ++i) {
            Served v;
            v.id = "AA_TEST_VERSION_" + std::to_string(i) + "___";
            v.source = golden_->write("in" + std::to_string(i), bytes_of(70000 + 30000 * size_t(i), unsigned(i)));
            ok = s.put(QRN_PUT_PROGRAM, v.source, v.id, "AA_TEST_ELEMENT_____", true, error);
            served_.push_back(v);
        }
        ok = ok && s.wait_classified(error) && s.stop(error);
        store_check::Dump d;
        ok = ok && store_check::dump(s.data(), s.files(), d, error);
        std::istringstream in(d.versions);
        for (std::string line; ok && std::getline(in, line);) {
            std::istringstream w(line);
            std::string id, dir, name;
            w >> id >> dir >> name;
            unsigned flags = 0;
            long offset = 0;
            w >> flags >> offset;
            for (Served& v : served_)
                if (v.id == id) {
                    v.dir = dir.substr(1, dir.size() - 2);
                    v.name = name;
                    v.offset = offset;
                }
        }
        if (!ok) golden_error_ = error.empty() ? "store not made" : error;
    }
    static void TearDownTestSuite() {
        delete golden_;
        golden_ = nullptr;
        served_.clear();
    }
    void SetUp() override {
        ASSERT_EQ(golden_error_, "");
        store_test::copy_store(golden_->str(), dir_.str());
    }
    std::string archive_of(const Served& v) const { return dir_.file("files") + v.dir + "/" + v.name; }
    static std::string hex(long offset) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", offset);
        return text;
    }
    // A new archive holding `stream` as one version.
    std::string add(const std::string& archive, const std::string& stream_file, const std::string& id, int size) {
        RunResult r = aa({archive, "-add", stream_file, "-bin", "1", "-elem_id", "AA_NEW_ELEMENT______", "-ident", id,
                          "-size", std::to_string(size), "-time", "1700000000"});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.err;
    }

    static inline TempDir* golden_ = nullptr;
    static inline std::string golden_error_;
    static inline std::vector<Served> served_;
    TempDir dir_;
};

TEST_F(ArchiveAdmin, FormatMakesOneZeroBlockAndRefusesAnExistingFile) {
    const std::string a = dir_.file("NEWARCH1");
    RunResult f = aa({a, "-format"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(read_file(a), std::string(512, '\0'));
    EXPECT_EQ(fs::status(a).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    RunResult l = aa({a, "-list"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.out, kHeader);

    const std::string other = dir_.write("OTHER", "not an archive");
    RunResult again = aa({other, "-format"});
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err, "");
    EXPECT_EQ(read_file(other), "not an archive");

    // A path without a separator names a file of the current folder.
    RunResult here = aa({"NEWARCH1", "-list"}, dir_.str());
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(here.out, kHeader);
    RunResult missing = aa({"NEWARCH1", "-list"});
    EXPECT_EQ(missing.status, 1);
}

TEST_F(ArchiveAdmin, AServedVersionCopiedOutAndInComesBackByteForByte) {
    const Served& v = served_.at(1);
    const std::string element_archive = archive_of(v);
    RunResult listed = aa({element_archive, "-list"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(std::regex_search(listed.out, std::regex("\n0x[0-9a-f]{8}   \"" + v.id +
                                                         "\" \"AA_TEST_ELEMENT_____\"   1     100000 +[0-9]+ +[0-9]+ "
                                                         "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << listed.out;

    const std::string stream = dir_.file("stream");
    RunResult g = aa({element_archive, "-get", hex(v.offset), stream});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(decompress(read_file(stream)), read_file(v.source));

    const std::string copy = dir_.file("COPYARCH");
    ASSERT_EQ(aa({copy, "-format"}).status, 0);
    add(copy, stream, v.id, 100000);
    RunResult l = aa({copy, "-list"});
    EXPECT_EQ(l.status, 0) << l.err;
    const std::string row = "0x00000200   \"" + v.id + "\" \"AA_NEW_ELEMENT______\"   1     100000 " +
                            std::string(10 - std::to_string(fs::file_size(stream)).size(), ' ') +
                            std::to_string(fs::file_size(stream)) + " 1700000000 2023/11/14 22:13:20\n";
    EXPECT_EQ(l.out, kHeader + row);
    const std::string back = dir_.file("back");
    RunResult g2 = aa({copy, "-get", "0x200", back});
    ASSERT_EQ(g2.status, 0) << g2.err;
    EXPECT_EQ(read_file(back), read_file(stream));

    // Deleted and restored: the archive comes back byte for byte.
    const std::string bytes = read_file(copy);
    ASSERT_EQ(aa({copy, "-remove", "0x200"}).status, 0);
    EXPECT_EQ(aa({copy, "-list"}).out, kHeader + row.substr(0, 11) + "D" + row.substr(12));
    ASSERT_EQ(aa({copy, "-restore", "0x200"}).status, 0);
    EXPECT_EQ(read_file(copy), bytes);
    EXPECT_EQ(aa({copy, "-list"}).out, kHeader + row);

    // An existing output keeps its mode.
    const std::string kept = dir_.write("kept", "old");
    ASSERT_EQ(::chmod(kept.c_str(), 0604), 0);
    ASSERT_EQ(aa({copy, "-get", "0x200", kept}).status, 0);
    EXPECT_EQ(read_file(kept), read_file(stream));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// Archives damaged where their own form shows it (a stream that fails its
// check sum or ends too soon, a record whose size or stored length does not
// fit its data): -list still lists what it can read, names each damaged
// version and ends with status 1; -get gives out no damaged version, leaving
// its output as it was, and still gives the sound one. A record damaged in
// one copy only is read from the other, which the stream proves.
TEST_F(ArchiveAdmin, DamagedVersionsAreToldAndNeverGivenOut) {
    const Served& v = served_.at(0);
    const Served& w = served_.at(1);
    const std::string a = archive_of(v);
    ASSERT_EQ(archive_of(w), a);
    const std::string sound = read_file(a);
    const auto u32_at = [&](long at) { return base::load_u32le(sound.data() + at); };
    const long stored = long(u32_at(v.offset - 68 + 12));
    ASSERT_GT(stored, 100);
    struct Case {
        const char* what;
        long at;         // byte changed, from the version's data offset
        uint32_t value;  // a record word put there (at < 0), or a bit flipped in a data byte
    };
    const Case cases[] = {
        {"one bit of the stream's data flipped", stored / 2, 0x10},
        {"one bit of the stream's check sum flipped", stored - 2, 0x01},
        {"the record's size one larger", -68 + 8, u32_at(v.offset - 68 + 8) + 1},
        {"the record's stored length one shorter", -68 + 12, uint32_t(stored - 1)},
    };
    const std::string output = dir_.write("out", "older output");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = sound;
        if (c.at < 0)
            base::store_u32le(bytes.data() + v.offset + c.at, c.value);
        else
            bytes[size_t(v.offset + c.at)] = char(bytes[size_t(v.offset + c.at)] ^ char(c.value));
        std::ofstream(a, std::ios::binary | std::ios::trunc) << bytes;
        RunResult l = aa({a, "-list"});
        EXPECT_EQ(l.status, 1) << l.out;
        EXPECT_NE(l.out.find("\"" + w.id + "\""), std::string::npos) << "the sound version is listed: " << l.out;
        char at[16];
        std::snprintf(at, sizeof at, "0x%08lx", v.offset);
        const std::string told = "The version at " + std::string(at) + " of the archive \"" + a + "\" is damaged.";
        EXPECT_EQ(l.err.find("Program error"), std::string::npos) << l.err;
        if (c.at < 0) {
            // One copy of the record: the closing copy, which the stream's
            // check sum proves, is listed and given out; the damage is told.
            EXPECT_NE(l.err.find("The archive \"" + a + "\" is damaged."), std::string::npos) << l.err;
            EXPECT_NE(l.err.find("differ"), std::string::npos) << l.err;
            EXPECT_NE(l.out.find("\"" + v.id + "\""), std::string::npos) << l.out;
            RunResult g = aa({a, "-get", hex(v.offset), output});
            EXPECT_EQ(g.status, 0) << g.err;
            EXPECT_EQ(decompress(read_file(output)), read_file(v.source));
            dir_.write("out", "older output");
            continue;
        }
        EXPECT_NE(l.err.find(told), std::string::npos) << l.err;
        RunResult g = aa({a, "-get", hex(v.offset), output});
        EXPECT_EQ(g.status, 1);
        EXPECT_NE(g.err.find(told), std::string::npos) << g.err;
        EXPECT_EQ(read_file(output), "older output");
        const std::string other = dir_.file("other");
        RunResult h = aa({a, "-get", hex(w.offset), other});
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(decompress(read_file(other)), read_file(w.source));
    }
    std::ofstream(a, std::ios::binary | std::ios::trunc) << sound;
    RunResult l = aa({a, "-list"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
}

// A version stored as sent holds whatever the client sent, a pair of
// agreeing records too. With one bit of its leading record flipped, -list
// lists no version from inside its bytes among the proven ones: the version
// planted there is named as not taken, the one after the damaged version is
// listed, and the command fails.
TEST_F(ArchiveAdmin, NoVersionPlantedInsideADamagedVersionIsListed) {
    const std::string a = dir_.file("PLANTED1");
    ASSERT_EQ(aa({a, "-format"}).status, 0);
    // The planted version's two records where a version of 100 bytes at data
    // offset 0x600 has them, inside the bytes of the version at 0x200.
    std::string inner = bytes_of(4000, 7);
    std::string rec(68, '\0');
    base::store_u32le(rec.data(), 0x51524E41);
    base::store_u32le(rec.data() + 4, 2);
    base::store_u32le(rec.data() + 8, 100);
    base::store_u32le(rec.data() + 12, 100);
    rec.replace(24, 20, "AA_PLANTED_VERSION__");
    rec.replace(45, 20, "AA_NEW_ELEMENT______");
    inner.replace(0x600 - 68 - 0x200, 68, rec);
    inner.replace(0x800 - 136 - 0x200, 68, rec);
    add(a, dir_.write("host", inner), "AA_HOST_VERSION_____", int(inner.size()));
    add(a, dir_.write("next", "the version after it"), "AA_NEXT_VERSION_____", 20);
    RunResult sound = aa({a, "-list"});
    ASSERT_EQ(sound.status, 0) << sound.err;
    EXPECT_EQ(sound.out.find("AA_PLANTED_VERSION__"), std::string::npos) << sound.out;
    const std::string bytes = read_file(a);
    for (const long at : {444L + 16, 444L + 24 + 3, 444L + 12 + 3}) {
        SCOPED_TRACE(at);
        std::string damaged = bytes;
        damaged[size_t(at)] = char(damaged[size_t(at)] ^ (at == 444 + 12 + 3 ? 0x40 : 0x01));
        std::ofstream(a, std::ios::binary | std::ios::trunc) << damaged;
        RunResult l = aa({a, "-list"});
        EXPECT_EQ(l.status, 1);
        EXPECT_EQ(l.out.find("AA_PLANTED_VERSION__"), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("AA_NEXT_VERSION_____"), std::string::npos) << l.out;
        EXPECT_NE(l.err.find("(AA_PLANTED_VERSION__) lies in the bytes of the version left out"), std::string::npos)
            << l.err;
        EXPECT_EQ(read_file(a), damaged);
        // Nor is a mark written there, into the damaged version's bytes.
        for (const char* command : {"-remove", "-restore"}) {
            RunResult m = aa({a, command, "0x600"});
            EXPECT_EQ(m.status, 1) << command;
            EXPECT_NE(m.err.find("The record at 0x600 of the archive \"" + a + "\" is not changed."), std::string::npos)
                << m.err;
            EXPECT_EQ(read_file(a), damaged) << command;
        }
    }
}

// -remove and -restore of a version whose two record copies differ: the
// mark is written from the copy that is proven (its stream's CRC holds where
// the other's fails), in both places; where the copies name two versions
// nothing proves either, so the command refuses, names the damage, exits 1
// and leaves the archive as it was: the sound copy keeps the true ident.
TEST_F(ArchiveAdmin, AMarkNeverWritesADamagedCopyOverTheSoundOne) {
    const Served& v = served_.at(0);
    const std::string a = archive_of(v);
    const std::string sound = read_file(a);
    const long stored = long(base::load_u32le(sound.data() + v.offset - 68 + 12));
    const size_t lead = size_t(v.offset - 68), closing = size_t(((v.offset + stored + 647) & ~511L) - 136);
    ASSERT_EQ(sound.substr(closing + 24, 20), v.id);
    struct Case {
        const char* what;
        size_t at;
        bool refused;
    };
    const Case cases[] = {
        {"one ident byte of the leading copy", lead + 24 + 4, true},
        {"one ident byte of the closing copy", closing + 24 + 4, true},
        {"one element byte of the leading copy", lead + 45 + 4, true},
        {"the size in the leading copy", lead + 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* command : {"-remove", "-restore"}) {
            SCOPED_TRACE(command);
            std::string damaged = sound;
            damaged[c.at] = char(damaged[c.at] ^ 0x01);
            std::ofstream(a, std::ios::binary | std::ios::trunc) << damaged;
            RunResult r = aa({a, command, hex(v.offset)});
            const std::string after = read_file(a);
            if (c.refused) {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("nothing proves either"), std::string::npos) << r.err;
                EXPECT_EQ(after, damaged) << "nothing written";
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            std::string want = sound;
            if (std::string(command) == "-remove") {
                want[lead + 20] = char(want[lead + 20] | 1);
                want[closing + 20] = char(want[closing + 20] | 1);
            }
            EXPECT_EQ(after, want) << "the closing copy in both places";
            EXPECT_EQ(after.substr(lead + 24, 20), v.id);
        }
    }
}

// A version stored as the client sent it (its stored length its size, no
// stream), as the server stores and serves it: listed as sound and given out
// byte for byte; the same bytes under another size are damaged.
TEST_F(ArchiveAdmin, AVersionStoredAsSentIsPlainBytes) {
    const std::string a = dir_.file("PLAINARC");
    ASSERT_EQ(aa({a, "-format"}).status, 0);
    const std::string bytes = "plain bytes of a version, not a compressed stream\n";
    const std::string source = dir_.write("plain", bytes);
    add(a, source, "AA_PLAIN_VERSION____", int(bytes.size()));
    RunResult l = aa({a, "-list"});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    const std::string out = dir_.file("out-plain");
    RunResult g = aa({a, "-get", "0x200", out});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(read_file(out), bytes);
    add(a, source, "AA_PLAIN_VERSION_2__", int(bytes.size()) + 1);
    l = aa({a, "-list"});
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.err.find("is damaged"), std::string::npos) << l.err;
}

TEST_F(ArchiveAdmin, EmptyVersionsMissingFilesAndRefusedOutputs) {
    const std::string a = dir_.file("SMALLARC");
    ASSERT_EQ(aa({a, "-format"}).status, 0);
    const std::string empty = dir_.write("empty", "");
    add(a, empty, "AA_EMPTY_VERSION____", 0);
    const std::string out = dir_.file("out-empty");
    RunResult g = aa({a, "-get", "0x200", out});
    EXPECT_EQ(g.status, 0) << g.err;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);

    const std::string before = read_file(a);
    const std::string listed = aa({a, "-list"}).out;
    for (const std::string& bad : {dir_.file("no-such-file"), dir_.str()}) {
        RunResult r = aa({a, "-add", bad, "-bin", "0", "-elem_id", "AA_NEW_ELEMENT______", "-ident",
                          "AA_MISSING_VERSION__", "-size", "5", "-time", "1"});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_NE(r.err.find(bad), std::string::npos) << r.err;
        // Cut back to its length: the header written stays in the reserved
        // last bytes, which no walk reads.
        EXPECT_EQ(fs::file_size(a), before.size());
        EXPECT_EQ(read_file(a).substr(0, before.size() - 68), before.substr(0, before.size() - 68));
        EXPECT_EQ(aa({a, "-list"}).out, listed);
    }
    const std::string fifo = dir_.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    RunResult f = aa({a, "-add", fifo, "-bin", "0", "-elem_id", "AA_NEW_ELEMENT______", "-ident",
                      "AA_MISSING_VERSION__", "-size", "5", "-time", "1"});
    EXPECT_EQ(f.status, 1);
    EXPECT_NE(f.err.find(fifo), std::string::npos) << f.err;
    EXPECT_EQ(fs::file_size(a), before.size());
    EXPECT_EQ(aa({a, "-list"}).out, listed);

    // An output that is a link, a FIFO or a folder is not written.
    const std::string target = dir_.write("target", "target");
    const std::string link = dir_.file("link");
    fs::create_symlink(target, link);
    for (const std::string& o : {link, fifo, dir_.str()}) {
        RunResult r = aa({a, "-get", "0x200", o});
        EXPECT_EQ(r.status, 1) << o;
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(target), "target");
}

TEST_F(ArchiveAdmin, OffsetsThatNameNoVersionAreRefused) {
    const std::string a = dir_.file("OFFARCH1");
    ASSERT_EQ(aa({a, "-format"}).status, 0);
    add(a, dir_.write("small", "abc"), "AA_OFFSET_VERSION___", 3);
    const std::string bytes = read_file(a);
    const std::string end = hex(long(bytes.size()));
    for (const std::string& off : {std::string("0x100"), std::string("0x0"), std::string("0x"), std::string("200"),
                                   std::string("0x201"), end, std::string("0x100000000")}) {
        for (const char* command : {"-remove", "-restore", "-get"}) {
            std::vector<std::string> args = {a, command, off};
            if (std::string(command) == "-get") args.push_back(dir_.file("o"));
            RunResult r = aa(args);
            EXPECT_EQ(r.status, 1) << command << " " << off;
            EXPECT_NE(r.err.find("Wrong data offset \"" + off + "\"."), std::string::npos) << r.err;
        }
    }
    EXPECT_EQ(read_file(a), bytes);
    EXPECT_FALSE(fs::exists(dir_.file("o")));
    // Fields of -add.
    struct Case {
        const char* option;
        const char* value;
        const char* text;
    };
    const Case cases[] = {
        {"-bin", "x", "Wrong binary flag \"x\"."},
        {"-size", "2147483648", "Wrong size \"2147483648\"."},
        {"-time", "99999999999", "Wrong time \"99999999999\"."},
        {"-ident", "SHORT", "Wrong identifier \"SHORT\"."},
        {"-elem_id", "AA_TOO_LONG_ELEMENT__", "Wrong identifier \"AA_TOO_LONG_ELEMENT__\"."},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {a, "-add", dir_.file("small"), "-bin", "1", "-elem_id", "AA_NEW_ELEMENT______",
                                         "-ident", "AA_FIELD_VERSION____", "-size", "3", "-time", "1"};
        for (size_t i = 3; i + 1 < args.size(); i += 2)
            if (args[i] == c.option) args[i + 1] = c.value;
        RunResult r = aa(args);
        EXPECT_EQ(r.status, 1) << c.option;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(a), bytes);
}

TEST_F(ArchiveAdmin, AFirstLayoutVersionComesOutAsAWholeStream) {
    const std::string data = dir_.file("v1/data"), files = dir_.file("v1/files");
    store_test::ServedStore s(dir_.file("v1"), QRNFS_PROGRAM);
    std::string error;
    ASSERT_TRUE(s.format(error)) << error;
    fs::create_directories(files + "/old");
    const std::string plain = bytes_of(90000, 7);
    ASSERT_NO_FATAL_FAILURE(write_v1_store(data, files, "/old", {{{"AA_V1_VERSION_______", "AA_V1_ELEMENT_______",
                                                                   plain, true, false},
                                                                  {"AA_V1_EMPTY_________", "AA_V1_ELEMENT_______", "",
                                                                   false, false}}}));
    std::string archive;
    for (const auto& e : fs::directory_iterator(files + "/old")) archive = e.path().string();
    ASSERT_NE(archive, "");
    RunResult l = aa({archive, "-list"});
    ASSERT_EQ(l.status, 0) << l.err;
    const std::regex row("\n(0x[0-9a-f]{8})   \"AA_V1_VERSION_______\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l.out, m, row)) << l.out;
    const std::string out = dir_.file("v1-out");
    RunResult g = aa({archive, "-get", m[1].str(), out});
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(decompress(read_file(out)), plain);
}

TEST_F(ArchiveAdmin, AFailedGetLeavesTheOlderOutput) {
    const Served& v = served_.at(1);
    const std::string a = dir_.file("CUTARCH1");
    fs::copy_file(archive_of(v), a);
    const std::string output = dir_.write("older", "older contents");
    // Cut inside the version's data: the walk to its end fails.
    fs::resize_file(a, size_t(v.offset) + 1024);
    RunResult g = aa({a, "-get", hex(v.offset), output});
    EXPECT_EQ(g.status, 1) << g.out;
    EXPECT_NE(g.err, "");
    EXPECT_EQ(read_file(output), "older contents");
    for (const auto& e : fs::directory_iterator(dir_.str()))
        EXPECT_EQ(e.path().filename().string().rfind(".qrnaa-", 0), std::string::npos) << e.path();

    // A read that fails anywhere in a whole archive, the output already begun.
    const std::string whole = dir_.file("WHOLEARC");
    fs::copy_file(archive_of(v), whole);
    int failed_runs = 0;
    for (int n = 1; n <= 8; ++n) {
        std::vector<std::string> words = {"QRNArchiveAdmin", whole, "-get", hex(v.offset), output};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        FaultInjector faults;
        faults.only_paths_containing("WHOLEARC").fail_nth(pfs_io::Op::read, n, EIO);
        pfs_io::set_hook(&faults);
        ::testing::internal::CaptureStderr();
        const int status = aa_main(int(words.size()), argv.data());
        ::testing::internal::GetCapturedStderr();
        pfs_io::set_hook(nullptr);
        if (faults.failed() == 0) {
            EXPECT_EQ(status, 0) << n;
            break;  // past the last read
        }
        ++failed_runs;
        EXPECT_EQ(status, 1) << n;
        EXPECT_EQ(read_file(output), "older contents") << n;
    }
    EXPECT_GE(failed_runs, 2);
    for (const auto& e : fs::directory_iterator(dir_.str()))
        EXPECT_EQ(e.path().filename().string().rfind(".qrnaa-", 0), std::string::npos) << e.path();
}

TEST_F(ArchiveAdmin, AnAddFailedInTheMiddleLeavesTheArchiveAtItsOldLength) {
    const Served& v = served_.at(0);
    const std::string a = dir_.file("FAILARCH");
    fs::copy_file(archive_of(v), a);
    const std::string bytes = read_file(a);
    const std::string listed = aa({a, "-list"}).out;
    const std::string input = dir_.write("big", bytes_of(300000, 3));
    for (int n : {1, 2, 4}) {
        std::vector<std::string> words = {"QRNArchiveAdmin", a, "-add", input, "-bin", "1", "-elem_id",
                                          "AA_NEW_ELEMENT______", "-ident", "AA_FAILED_VERSION___", "-size", "300000",
                                          "-time", "5"};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        FaultInjector faults;
        faults.only_paths_containing("FAILARCH").fail_nth(pfs_io::Op::write, n, ENOSPC);
        pfs_io::set_hook(&faults);
        ::testing::internal::CaptureStderr();
        const int status = aa_main(int(words.size()), argv.data());
        const std::string err = ::testing::internal::GetCapturedStderr();
        pfs_io::set_hook(nullptr);
        EXPECT_EQ(status, 1) << n;
        EXPECT_EQ(faults.failed(), 1) << n;
        EXPECT_NE(err, "") << n;
        EXPECT_EQ(fs::file_size(a), bytes.size()) << n;
        EXPECT_EQ(aa({a, "-list"}).out, listed) << n;
    }
    // The archive takes the next version as before.
    add(a, input, "AA_LATER_VERSION____", 300000);
    EXPECT_EQ(read_file(a).substr(0, bytes.size() - 68), bytes.substr(0, bytes.size() - 68));
}

// The archive of a running server is neither changed nor read: the command is
// refused before the file is opened for writing, and the archive keeps every
// byte. Once the server has stopped, the same command runs.
TEST_F(ArchiveAdmin, AnArchiveOfARunningServerIsRefusedAndLeftAsItWas) {
    const Served& v = served_.at(0);
    const std::string a = archive_of(v);
    const std::string before = read_file(a);
    const std::string stream = dir_.write("stream0", "any bytes");
    {
        store_test::ServedStore s(dir_.str(), QRNFS_PROGRAM);
        std::string error;
        ASSERT_TRUE(s.start(error)) << error;
        const std::vector<std::vector<std::string>> commands = {
            {a, "-remove", hex(v.offset)},
            {a, "-restore", hex(v.offset)},
            {a, "-add", stream, "-bin", "1", "-elem_id", "AA_NEW_ELEMENT______", "-ident", "AA_FOREIGN_VERSION__",
             "-size", "9", "-time", "1"},
            {a, "-list"},
        };
        for (const auto& c : commands) {
            RunResult r = aa(c);
            EXPECT_EQ(r.status, 1) << c[1];
            EXPECT_NE(r.err.find("is in use"), std::string::npos) << c[1] << ": " << r.err;
            EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
        }
        EXPECT_EQ(read_file(a), before);
        ASSERT_TRUE(s.stop(error)) << error;
    }
    RunResult r = aa({a, "-remove", hex(v.offset)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(a), before);
}

// Another name for a live archive, placed outside its store, does not get
// past the store's lock: a symbolic link leads to the store that holds the
// file, and a hard link (which leads nowhere) is refused for its second name.
// The live archive keeps every byte; once the server has stopped, the link
// still works and the hard link is still refused.
TEST_F(ArchiveAdmin, OtherNamesOfALiveArchiveAreRefusedAndLeaveItAsItWas) {
    const Served& v = served_.at(0);
    const std::string a = archive_of(v);
    const std::string before = read_file(a);
    TempDir outside;
    const std::string symlink = outside.file("symlinked");
    const std::string hardlink = outside.file("hardlinked");
    fs::create_symlink(a, symlink);
    fs::create_hard_link(a, hardlink);
    struct Case {
        std::string path, says;
    };
    const Case cases[] = {{symlink, "is in use"}, {hardlink, "has 2 names (hard links)"}};
    {
        store_test::ServedStore s(dir_.str(), QRNFS_PROGRAM);
        std::string error;
        ASSERT_TRUE(s.start(error)) << error;
        for (const Case& c : cases)
            for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                     {c.path, "-remove", hex(v.offset)}, {c.path, "-restore", hex(v.offset)}, {c.path, "-list"}}) {
                RunResult r = aa(command, outside.str());
                EXPECT_EQ(r.status, 1) << c.path << " " << command[1];
                EXPECT_NE(r.err.find(c.says), std::string::npos) << c.path << " " << command[1] << ": " << r.err;
                EXPECT_EQ(r.err.find("Program error"), std::string::npos) << r.err;
            }
        // A relative link, run from the folder it lies in, leads the same way.
        fs::create_symlink(fs::relative(a, outside.str()), outside.file("relative"));
        RunResult r = aa({"relative", "-remove", hex(v.offset)}, outside.str());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is in use"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(a) == before);
        ASSERT_TRUE(s.stop(error)) << error;
    }
    RunResult hard = aa({hardlink, "-remove", hex(v.offset)});
    EXPECT_EQ(hard.status, 1);
    EXPECT_NE(hard.err.find("has 2 names (hard links)"), std::string::npos) << hard.err;
    EXPECT_TRUE(read_file(a) == before);
    fs::remove(hardlink);
    RunResult linked = aa({symlink, "-remove", hex(v.offset)});
    EXPECT_EQ(linked.status, 0) << linked.err;
    EXPECT_FALSE(read_file(a) == before);
}

// A folder of a live store mounted a second time elsewhere (mount --bind, in
// a mount namespace of the test's own) is the same folder: the command finds
// the store through the folder's device and inode and is refused, and the
// live archive keeps every byte. Needs root and unshare.
TEST_F(ArchiveAdmin, AFolderOfALiveStoreMountedElsewhereLeadsToItsStore) {
    const std::string unshare = "/usr/bin/unshare", shell = "/bin/sh";
    if (::geteuid() != 0 || !fs::exists(unshare) || run_program(unshare, {"-m", "true"}, kEnv, 20s).status != 0)
        GTEST_SKIP() << "needs root and unshare -m";
    const Served& v = served_.at(0);
    const std::string a = archive_of(v);
    const std::string before = read_file(a);
    const std::string files = dir_.file("files");
    TempDir outside;
    const std::string view = outside.file("view");
    fs::create_directories(view);
    struct Case {
        std::string folder;  // mounted on the view
        std::string archive;  // the archive's name through the view
    };
    const std::string level1 = v.dir.substr(0, 3);
    const Case cases[] = {
        {files + v.dir, view + "/" + v.name},
        {files + level1, view + v.dir.substr(3) + "/" + v.name},
    };
    store_test::ServedStore s(dir_.str(), QRNFS_PROGRAM);
    std::string error;
    ASSERT_TRUE(s.start(error)) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        for (const char* command : {"-remove", "-list"}) {
            std::string script = "mount --bind \"$1\" \"$2\" && exec \"$3\" \"$4\" " + std::string(command);
            if (std::string(command) == "-remove") script += " " + hex(v.offset);
            RunResult r = run_program(unshare, {"-m", shell, "-c", script, "sh", c.folder, view, QRNAA_PROGRAM, c.archive},
                                      kEnv, 60s);
            EXPECT_EQ(r.status, 1) << command << ": " << r.err;
            EXPECT_NE(r.err.find("is in use"), std::string::npos) << command << ": " << r.err;
        }
        EXPECT_TRUE(read_file(a) == before);
    }
    ASSERT_TRUE(s.stop(error)) << error;
}

// While one archive command works on an archive (its lock held), a second is
// refused; and while a command holds the store's files folder, a server does
// not start on the store.
TEST_F(ArchiveAdmin, TheArchiveAndItsStoreAreLockedForTheWholeCommand) {
    const Served& v = served_.at(0);
    const std::string a = archive_of(v);
    const std::string before = read_file(a);
    {
        const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        RunResult r = aa({a, "-remove", hex(v.offset)});
        ::close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Another archive administration command works on it"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(a), before);
    }
    {
        const int fd = ::open(dir_.file("files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        store_test::ServedStore s(dir_.str(), QRNFS_PROGRAM);
        std::string error;
        EXPECT_FALSE(s.start(error));
        ::close(fd);
        EXPECT_NE(error.find("is in use"), std::string::npos) << error;
    }
    // A store tool's shared hold is what a server's is: refused the same way.
    {
        const int fd = ::open(dir_.file("files").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
        RunResult r = aa({a, "-list"});
        ::close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is in use"), std::string::npos) << r.err;
    }
}

// An archive whose length is not whole 512-byte blocks is refused with that
// cause, for every command, and left as it is.
TEST_F(ArchiveAdmin, AnArchiveOfPartialBlocksIsRefusedWithItsLength) {
    const Served& v = served_.at(0);
    const std::string a = dir_.file("CUTARCH1");
    fs::copy_file(archive_of(v), a);
    fs::resize_file(a, fs::file_size(a) + 100);
    const std::string before = read_file(a);
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
             {a, "-list"}, {a, "-remove", hex(v.offset)}, {a, "-get", hex(v.offset), dir_.file("out")}}) {
        RunResult r = aa(c);
        EXPECT_EQ(r.status, 1) << c[1];
        EXPECT_NE(r.err.find("Its length, " + std::to_string(before.size()) + " bytes, is not a multiple of 512"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("-repair"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(a), before);
    }
}

}  // namespace

#endif
