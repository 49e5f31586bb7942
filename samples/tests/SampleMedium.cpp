/*
 * Builds a two-volume medium on disk and hands out the environment that points an installer at it.
 * The constructor writes volume markers, TOC and unit folders; Env turns those paths into
 * variables, and same_tree and count check what a run left behind. WriteToc changes the TOC alone,
 * so a TOC naming other units needs their folders written too.
 */
#include "SampleMedium.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace samples_test {

const char* const SampleMedium::kToc =
    "GALEVEL R1\n"
    "PACKAGE Alpha kind=9 type=5 units=1 label=The%20first%20set\n"
    "PACKAGE Beta kind=9 type=5 units=2 label=Two%20volumes\n"
    "PACKAGE Gamma kind=9 type=5 units=1 label=Third\n"
    "UNIT alpha.smp package=Alpha volume=1 size=2100\n"
    "UNIT b1.smp package=Beta volume=1 size=10\n"
    "UNIT b2.smp package=Beta volume=2 size=20\n"
    "UNIT gamma.smp package=Gamma volume=1 size=5\n";

SampleMedium::SampleMedium() {
    dir_.write("m/1/1.txt", "volume 1\n");
    dir_.write("m/2/2.txt", "volume 2\n");
    WriteToc(kToc);
    dir_.write("m/1/smp/alpha/readme.txt", "Alpha samples\n");
    dir_.write("m/1/smp/alpha/part one.cl", std::string(2000, 'p'));
    dir_.write("m/1/smp/alpha/sub/deeper/model.dat", "model\n");
    fs::create_directories(dir_.file("m/1/smp/alpha/empty"));
    fs::create_symlink("readme.txt", dir_.file("m/1/smp/alpha/link"));
    dir_.write("m/1/smp/b1/one.txt", "b1\n");
    dir_.write("m/2/smp/b2/two.txt", "b2\n");
    dir_.write("m/1/smp/gamma/g.txt", "gamma\n");
}

void SampleMedium::WriteToc(const std::string& text) const { dir_.write("m/1/smp/TOC", text); }

// Tests append their own entries for some of these names, which relies on a later entry winning
// over an earlier one.
testing_support::EnvChanges SampleMedium::Env() const {
    return {
        {"STARTDIR", start()},
        {"SRCDIR", src()},
        {"PRODUCT_LINE", std::string("Sample_Line")},
        {"MARKETING_VERSION", std::string("R1")},
        {"TMPDIR", dir_.str()},
        {"KVX_MSG_SHOW_KEYS", std::string("1")},
        {"KVX_MSG_PATH", std::nullopt},
        {"KVX_INS_AVAIL_KB", std::nullopt},
        {"KVX_INS_AVAIL_FAILS", std::nullopt},
        {"KVX_INS_FAT", std::nullopt},
        {"QRN_ODT_IN", std::nullopt},
        {"QRN_ODT_OUT", std::nullopt},
    };
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Stepping on by one letter counts overlaps: "aa" stands twice in "aaa".
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// diff ends with 1 for a difference and 2 for trouble such as a missing folder, so both give
// false.
bool same_tree(const std::string& a, const std::string& b) {
    return testing_support::run_program("/usr/bin/diff", {"-r", "--no-dereference", a, b}).status == 0;
}

}  // namespace samples_test
