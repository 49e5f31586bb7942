// Offline look at a stopped store: a dump of its tables and deleted list, and
// a check that the tables, the archives and the directory tree agree.
#pragma once

#include <map>
#include <string>

namespace store_check {

struct Dump {
    std::string versions;  // "id dir name flags offset size stored time\n", in key order
    std::string elements;  // "id dir name\n", in key order
    std::string deleted;   // "dir name\n", sorted
};

// Runs in this process (single task); the store must not be served.
// false with `error` set when the store cannot be read.
bool dump(const std::string& data_dir, const std::string& files_dir, Dump& out, std::string& error);

// Every version's archive holds it (same ident, size and data offset, not
// deleted); every classified version's element record names the archive the
// version lies in; every element's archive exists; the directory tree matches
// the disk. The problems found, one a line ("" when none).
std::string check(const std::string& data_dir, const std::string& files_dir);
// The same, and every version named in `stored` holds exactly those stored
// bytes (the bytes its put sent, read back from its archive).
std::string check(const std::string& data_dir, const std::string& files_dir,
                  const std::map<std::string, std::string>& stored);

}  // namespace store_check
