/*
 * Reads a stopped store's tables into plain vectors, then either prints them or compares them with
 * the archives on disk. Both ways go through load(), which walks the version and element tables
 * with callbacks and replays the journal of the deleted list. dump() turns the result into three
 * texts, while check() opens the archive of each version in turn and ends with the directory tree.
 * Tables that cannot be read end the work at once; disagreements are gathered as lines, so one run
 * reports them together.
 */
#include "QRNFSStoreCheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "ByteOrder.h"
#include "QRNFSDDirectory.h"
#include "QRNFSDElement.h"
#include "QRNFSDVersion.h"
#include "QRNFSDVersionArchive.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "qrnbasic.h"

namespace store_check {
namespace {

struct Ver {
    std::string id, dir, name;
    uint32_t flags;
    int32_t offset, size, stored;
    uint32_t time;
};
struct Elem {
    std::string id, dir, name;
};

// `user` is the vector that load() hands to ver_walk. The idents and names are copied into
// strings, so the entries stay valid after the table is closed.
int on_ver(ver_record* r, void* user) {
    static_cast<std::vector<Ver>*>(user)->push_back(
        {r->id, r->dir, r->name, r->flags, r->offset, r->size, r->stored, r->time});
    return 0;
}
int on_elem(elem_record* r, void* user) {
    static_cast<std::vector<Elem>*>(user)->push_back({r->id, r->dir, r->name});
    return 0;
}

// The deleted list as its journal holds it: the last operation per archive.
bool read_deleted(const std::string& path, std::set<std::string>& out, std::string& error) {
    // A file that cannot be opened reads as no bytes and is reported below as too short.
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 8) {
        error = "deleted list \"" + path + "\" too short";
        return false;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t len = base::load_u32le(b + 4);
    // The first word must be 1, the second is the length of the records that follow, 20 bytes
    // each. With len 40 the file needs at least 48 bytes and the records start at 8 and 28; bytes
    // after them are ignored. The size check above keeps bytes.size() - 8 from wrapping round.
    if (base::load_u32le(b) != 1 || len % 20 != 0 || len > bytes.size() - 8) {
        error = "deleted list \"" + path + "\" damaged";
        return false;
    }
    for (uint32_t at = 8; at < 8 + len; at += 20) {
        // A record is a 4-byte operation, a 7-byte folder and a 9-byte name. strnlen stops at the
        // end of a field that is filled without a closing zero.
        const std::string key = std::string(reinterpret_cast<const char*>(b + at + 4), strnlen((const char*)b + at + 4, 7)) + " " +
                                std::string(reinterpret_cast<const char*>(b + at + 11), strnlen((const char*)b + at + 11, 9));
        // Operation 0 enters the archive in the list, any other takes it out. As records are
        // replayed in file order, add, remove, add leaves the archive in the set.
        if (base::load_u32le(b + at) == 0)
            out.insert(key);
        else
            out.erase(key);
    }
    return true;
}

// Holds the semaphore and shared memory layers open for a scope, so that each return path stops
// them, in the reverse of the starting order. `ok` has to be tested before a table is opened.
struct Session {
    bool ok = false;
    Session() { ok = sem_start(0) == 0 && shm_start(0, nullptr) == 0; }
    ~Session() {
        shm_stop();
        sem_stop();
    }
};

bool load(const std::string& data_dir, std::vector<Ver>& vers, std::vector<Elem>& elems, std::set<std::string>& del,
          std::string& error) {
    Session s;
    bool ok = s.ok && ver_start(data_dir.c_str(), nullptr) == 0;
    if (ok) {
        ok = ver_walk(on_ver, &vers) == 0;
        // ver_stop() stands on the left of && so that the table is closed even when the walk
        // failed; elem_stop() below is placed the same way.
        ok = ver_stop() == 0 && ok;
    }
    if (ok && elem_start(data_dir.c_str(), nullptr) == 0) {
        ok = elem_walk(on_elem, &elems) == 0;
        ok = elem_stop() == 0 && ok;
    } else {
        ok = false;
    }
    if (!ok) {
        // The pending error is turned into text first, then cleared, so that it does not show up
        // in a later call's message.
        error = err_format_pending();
        err_clear();
        return false;
    }
    return read_deleted(data_dir + "/deleted", del, error);
}

}  // namespace

bool dump(const std::string& data_dir, const std::string&, Dump& out, std::string& error) {
    std::vector<Ver> vers;
    std::vector<Elem> elems;
    std::set<std::string> del;
    if (!load(data_dir, vers, elems, del, error)) return false;
    std::ostringstream v, e, d;
    for (const Ver& x : vers)
        v << x.id << " '" << x.dir << "' " << x.name << " " << x.flags << " " << x.offset << " " << x.size << " "
          << x.stored << " " << x.time << "\n";
    for (const Elem& x : elems) e << x.id << " '" << x.dir << "' " << x.name << "\n";
    for (const std::string& x : del) d << x << "\n";
    out = {v.str(), e.str(), d.str()};
    return true;
}

// With an empty map no version has bytes to compare, so only the structure is checked.
std::string check(const std::string& data_dir, const std::string& files_dir) { return check(data_dir, files_dir, {}); }

std::string check(const std::string& data_dir, const std::string& files_dir,
                  const std::map<std::string, std::string>& stored) {
    std::vector<Ver> vers;
    std::vector<Elem> elems;
    std::set<std::string> del;
    std::string error;
    if (!load(data_dir, vers, elems, del, error)) return "cannot read the tables: " + error + "\n";
    std::ostringstream p;
    std::map<std::string, std::string> elem_at;  // element id -> "dir name"
    for (const Elem& e : elems) {
        elem_at[e.id] = e.dir + " " + e.name;
        // No slash is put between files_dir and the folder, so a folder that is not empty must
        // bring its own leading one.
        if (!std::ifstream(files_dir + e.dir + "/" + e.name)) p << "element " << e.id << ": archive missing\n";
    }
    // The session inside load() has ended by now, so the archives and the directory tree need one
    // of their own.
    Session s;
    for (const Ver& v : vers) {
        // A version still marked new lies in the incoming folder, not in its element's archive,
        // which is why the element comparison below leaves it out.
        const bool is_new = (v.flags & VER_FLAG_NEW) != 0;
        const std::string folder = is_new ? files_dir + "/incoming" : files_dir + v.dir;
        arch_desc* a = arch_open(folder.c_str(), v.name.c_str(), 0, ARCH_OPEN);
        if (!a) {
            p << "version " << v.id << ": archive " << folder << "/" << v.name << " missing\n";
            err_clear();
            continue;
        }
        // 20 characters and a closing zero, which lets the idents be compared as C strings.
        char cid[21] = {}, eid[21] = {};
        int32_t size = 0;
        int deleted = 0;
        bool at = false;
        // The version at its offset as the verified walk proves it (deleted
        // versions included), the table saying which copy of a record that
        // differs is the version's.
        arch_walk_version found;
        arch_walk_result walked;
        arch_walk(
            a,
            [&v](const char* id, int64_t off, int32_t sz, int32_t) {
                return std::strncmp(id, v.id.c_str(), 20) == 0 && off == v.offset && sz == v.size ? 1 : 0;
            },
            [&](const arch_walk_version& w) {
                // Only the first version reported at the offset is kept; the walk still runs to
                // its end.
                if (w.offset == v.offset && !at) {
                    found = w;
                    at = true;
                }
                return 0;
            },
            &walked);
        // Moves the archive to the version's data, which the byte comparison below reads. A failed
        // seek is reported like a version that was not found.
        if (at && arch_seek_proven(a, found) == 0) {
            std::memcpy(cid, found.content_id, 21);
            std::memcpy(eid, found.elem_id, 21);
            size = found.size;
            deleted = found.deleted;
        } else {
            at = false;
        }
        // The tests form a chain, so each version gives at most one line here: the first of place,
        // ident, size or deletion, element, and bytes that fails. An element id without a record
        // makes elem_at[eid] an empty string, which differs from the folder and name and is
        // reported too.
        if (!at)
            p << "version " << v.id << ": no version at offset " << v.offset << "\n";
        else if (cid != v.id || size != v.size || deleted)
            p << "version " << v.id << ": archive holds " << cid << " size " << size << (deleted ? " deleted" : "")
              << "\n";
        else if (!is_new && elem_at[eid] != v.dir + " " + v.name)
            p << "version " << v.id << ": element " << eid << " names '" << elem_at[eid] << "'\n";
        else if (const auto want = stored.find(v.id); want != stored.end()) {
            // The walk left the archive at the version: its bytes, read back.
            std::string got;
            std::vector<char> buffer(65536);
            bool read = true;
            // Reads pieces of up to 64 KiB until arch_read_data sets `end`; a negative count stops
            // the loop as a read error.
            for (int end = 0; read && !end;) {
                const int64_t n = arch_read_data(a, buffer.data(), int64_t(buffer.size()), &end);
                if (n < 0) read = false;
                else got.append(buffer.data(), size_t(n));
            }
            if (!read)
                p << "version " << v.id << ": its bytes cannot be read\n";
            else if (got != want->second)
                p << "version " << v.id << ": its bytes differ from those put (" << got.size() << " bytes read, "
                  << want->second.size() << " put)\n";
        }
        arch_close(a, nullptr);
        err_clear();
    }
    // dir_check() runs only when dir_start() succeeded. The message has to be formatted before
    // dir_stop() and err_clear() below.
    if (dir_start(data_dir.c_str(), files_dir.c_str(), nullptr) != 0 || dir_check() != 0)
        p << "directory tree: " << err_format_pending() << "\n";
    dir_stop();
    err_clear();
    return p.str();
}

}  // namespace store_check
