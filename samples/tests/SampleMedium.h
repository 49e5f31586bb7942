// A fixture installation medium in a temporary folder:
//   m/1/1.txt, m/1/smp/TOC, m/1/smp/<unit folders>, m/2/2.txt, m/2/smp/b2
// with three sample sets: Alpha (unit alpha.smp: a subfolder, an empty
// folder, a file name with a blank and a symbolic link), Beta (b1.smp on
// volume 1, b2.smp on volume 2) and Gamma (gamma.smp).
#pragma once

#include <cstddef>
#include <string>

#include "Loopback.h"
#include "TempDir.h"

namespace samples_test {

class SampleMedium {
public:
    SampleMedium();
    const testing_support::TempDir& dir() const noexcept { return dir_; }
    std::string start() const { return dir_.file("m/1"); }
    std::string src() const { return dir_.file("m/1/smp"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Replaces the TOC.
    void WriteToc(const std::string& text) const;
    // The environment of an installer run over this medium: TMPDIR is the
    // fixture folder, messages show their keys.
    testing_support::EnvChanges Env() const;

    static const char* const kToc;

private:
    testing_support::TempDir dir_;
};

// How many times `what` stands in `text` (overlapping ones counted).
std::size_t count(const std::string& text, const std::string& what);

// Whether two folders hold the same tree (`diff -r`, links compared as links).
bool same_tree(const std::string& a, const std::string& b);

}  // namespace samples_test
