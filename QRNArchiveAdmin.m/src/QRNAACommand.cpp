#include "QRNAACommand.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "QRNCmdLine.h"
#include "QRNFSDVersionArchive.h"
#include "QRNPFSUncompress.h"
#include "QRNPFSSemaphore.h"
#include "QRNPFSSharedMem.h"
#include "RegularFile.h"
#include "qrnbasic.h"

namespace {

constexpr const char* kCatalogue = "QRNFS";
constexpr size_t kPathMax = 1023;
constexpr int64_t kPiece = 65536;

enum Command { NONE = 0, ADD = 1, FORMAT = 2, GET = 3, LIST = 4, REMOVE = 5, RESTORE = 6 };
enum Field { F_BIN, F_ELEM, F_IDENT, F_SIZE, F_TIME, F_COUNT };

struct FieldOption {
    const char* word;
    const char* message;
};
constexpr FieldOption kFields[F_COUNT] = {
    {"-bin", "AA_BIN"}, {"-elem_id", "AA_IDENT"}, {"-ident", "AA_IDENT"}, {"-size", "AA_SIZE"}, {"-time", "AA_TIME"},
};

struct Line {
    int command = NONE;
    const char* archive = nullptr;
    const char* file = nullptr;          // -add, -get
    const char* offset_text = nullptr;   // -get, -remove, -restore
    int64_t offset = 0;
    bool seen[F_COUNT] = {};
    const char* elem = nullptr;
    const char* ident = nullptr;
    uint32_t binary = 0, time = 0;
    int32_t size = 0;
};

int usage(const char* program, int severity) {
    if (severity >= ERR_ERROR) {
        err_msg(kCatalogue, ERR_PART_CONTEXT, "AA_CMD", nullptr);
        err_msg(kCatalogue, ERR_PART_ERROR, "AA_USAGE", nullptr);
    }
    err_msg(kCatalogue, ERR_PART_ADVICE, "AA_USAGEA", program, nullptr);
    err_msg_record(__FILE__, __LINE__, severity);
    err_display();
    return severity == ERR_INFORMATION ? 0 : 1;
}

void record_bad_value(const char* message, const char* value) {
    err_msg(kCatalogue, ERR_PART_CONTEXT, "AA_CMD", nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, message, value, nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, (std::string(message) + "A").c_str(), nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

void three_parts(const char* id, const char* cause, const char* text) {
    err_msg(kCatalogue, ERR_PART_CONTEXT, id, cause, nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, id, text, nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, id, nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

int bad_value(const char* message, const char* value) {
    record_bad_value(message, value);
    err_display();
    return 1;
}

// "0x" and at least one hexadecimal digit; the digits are read.
bool parse_offset(const char* text, int64_t* out) {
    uint32_t v = 0;
    if (std::strncmp(text, "0x", 2) != 0 || cmd_parse_leading_u32(text + 2, 16, &v) < 0) return false;
    *out = v;
    return true;
}

bool set_field(Line& l, int field, const char* text) {
    uint32_t v = 0;
    switch (field) {
    case F_ELEM:
    case F_IDENT:
        if (std::strlen(text) != 20) return false;
        (field == F_ELEM ? l.elem : l.ident) = text;
        return true;
    case F_BIN:
    case F_TIME:
        if (cmd_parse_leading_u32(text, 10, &v) < 0) return false;
        (field == F_BIN ? l.binary : l.time) = v;
        return true;
    case F_SIZE:
        if (cmd_parse_leading_u32(text, 10, &v) < 0 || v > INT32_MAX) return false;
        l.size = int32_t(v);
        return true;
    }
    return false;
}

std::string local_time(uint32_t seconds) {
    const std::time_t t = std::time_t(seconds);
    std::tm tm{};
    if (!::localtime_r(&t, &tm)) return "?";
    char text[96];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// The archive's folder and name: split at the last "/", else at the last
// "\"; a path without either names a file of the current folder.
struct Where {
    std::string dir, name;
};
Where split(const std::string& path) {
    size_t at = path.rfind('/');
    if (at == std::string::npos) at = path.rfind('\\');
    if (at == std::string::npos) return {".", path};
    return {path.substr(0, at), path.substr(at + 1)};
}

// Where the archive really lies: its path with every symbolic link resolved
// (for a new archive, its folder's), so that a link placed outside a store
// still finds the store that holds the file. A path that cannot be resolved
// is kept as given; the open reports what is wrong with it.
Where real_where(const char* archive) {
    const Where given = split(archive);
    if (char* full = ::realpath(archive, nullptr)) {
        const std::string resolved = full;
        std::free(full);
        return split(resolved);
    }
    if (errno != ENOENT) return given;
    if (char* folder = ::realpath(given.dir.c_str(), nullptr)) {
        Where w{folder, given.name};
        std::free(folder);
        return w;
    }
    return given;
}

// An offset of -get, -remove and -restore names where records are read and
// rewritten: it must be the data offset a version can have in this archive
// (a multiple of 512, past block 0 and below the archive's end).
bool offset_fits(const Line& l) {
    struct stat st {};
    if (::stat(l.archive, &st) != 0) return true;  // the open reports what is wrong
    return l.offset % ARCH_BLOCK == 0 && l.offset >= ARCH_BLOCK && l.offset < int64_t(st.st_size);
}

// -add: the version's records and the file's bytes as its stored data. Any
// failure after the header cuts the archive back to its old length, so that it
// still opens with every version it held.
int run_add(arch_desc*& a, const Line& l, const Where& w) {
    const int64_t old_length = arch_file_size(a);
    if (arch_write_header(a, l.ident, l.elem, l.time, l.binary ? 1 : 0, 0, 0) < 0) return -1;
    int rc = 0;
    const int fd = base::open_regular(l.file, O_RDONLY);
    if (fd < 0) {
        sys_error(__FILE__, __LINE__, SYS_OPEN_READ, l.file);
        rc = -1;
    } else {
        std::vector<char> buffer(kPiece);
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                sys_error(__FILE__, __LINE__, SYS_READ, l.file);
                rc = -1;
                break;
            }
            if (n == 0) break;
            if (arch_write_data(a, buffer.data(), n) < 0) {
                rc = -1;
                break;
            }
        }
        ::close(fd);
    }
    if (rc == 0 && arch_write_footer(a, l.size) < 0) rc = -1;
    if (rc == 0) return 0;
    const int closed = arch_close(a, nullptr);
    a = nullptr;
    (void)closed;  // reported; the cut below puts the old length back anyway
    arch_truncate(w.dir.c_str(), w.name.c_str(), old_length);
    return -1;
}

// The output of -get: a regular file (which keeps its mode) or a new name.
// The data goes to a new file beside it, renamed over it once complete, so
// that a failed -get leaves an older file as it was.
class Output {
public:
    explicit Output(const char* path) : path_(path) {}
    ~Output() {
        if (fd_ >= 0) ::close(fd_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }
    int open() {
        mode_t mode = 0666;
        struct stat st {};
        if (::lstat(path_, &st) == 0) {
            if (!S_ISREG(st.st_mode)) {
                err_msg(kCatalogue, ERR_PART_CONTEXT, "AA_OUTPUT", path_, nullptr);
                err_msg(kCatalogue, ERR_PART_ERROR, "AA_OUTPUT", nullptr);
                err_msg(kCatalogue, ERR_PART_ADVICE, "AA_OUTPUT", nullptr);
                err_msg_record(__FILE__, __LINE__, ERR_ERROR);
                return -1;
            }
            mode = st.st_mode & 07777;
        } else if (errno != ENOENT) {
            sys_error(__FILE__, __LINE__, SYS_STAT, path_);
            return -1;
        } else {
            const mode_t mask = ::umask(0);
            ::umask(mask);
            mode = 0666 & ~mask;
        }
        mode_ = mode;
        const std::string p = path_;
        const size_t slash = p.rfind('/');
        folder_ = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        for (int attempt = 0; fd_ < 0 && attempt < 8; ++attempt) {
            temporary_ = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + ".qrnaa-" +
                         uuid_gen().substr(0, 12);
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) {
            sys_error(__FILE__, __LINE__, SYS_OPEN_WRITE, path_);
            temporary_.clear();
            return -1;
        }
        return 0;
    }
    int write(const char* bytes, int64_t length) {
        while (length > 0) {
            const ssize_t n = ::write(fd_, bytes, size_t(length));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                sys_error(__FILE__, __LINE__, SYS_WRITE, path_);
                return -1;
            }
            bytes += n;
            length -= n;
        }
        return 0;
    }
    int finish() {
        if (::fchmod(fd_, mode_) != 0 || ::fsync(fd_) != 0) {
            sys_error(__FILE__, __LINE__, SYS_WRITE, path_);
            return -1;
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            sys_error(__FILE__, __LINE__, SYS_CLOSE, path_);
            return -1;
        }
        if (std::rename(temporary_.c_str(), path_) != 0) {
            sys_error(__FILE__, __LINE__, SYS_RENAME, temporary_.c_str(), path_);
            return -1;
        }
        temporary_.clear();
        // The new name reaches the disk with its folder.
        const int dir = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return 0;
    }

private:
    const char* path_;
    std::string temporary_, folder_;
    mode_t mode_ = 0600;
    int fd_ = -1;
};

// The stored data of the current version (at `offset`), read to its end and
// checked as the record's compression flag says: a version stored as the
// client sent it (its stored length its size) is plain bytes, whole when
// they are all there; any other is a compressed stream (the first layout's
// is made as it is read) that must decode, with its check sum, to the plain
// size its record gives. Each piece read goes to `out` as well when one is
// given. 0 when the data is sound; 1 when it is damaged (reported, naming the
// archive and the version's offset); -1 when reading or writing failed
// (reported).
int read_stream(arch_desc* a, const char* archive, int64_t offset, int32_t size, int32_t stored, Output* out) {
    std::unique_ptr<uncomp_ctx, void (*)(uncomp_ctx*)> ctx(uncomp_alloc(), uncomp_free);
    if (!ctx) return -1;
    int64_t plain = 0, read = 0;
    uncomp_begin(
        ctx.get(),
        [](int32_t length, const uint8_t*, void* total, void*, void*) {
            *static_cast<int64_t*>(total) += length;
            return 0;
        },
        &plain, nullptr, nullptr);
    std::vector<char> buffer(kPiece);
    bool sound = true;
    const int pending = err_pending_count();
    for (int end = 0; !end;) {
        const int64_t n = arch_read_data(a, buffer.data(), kPiece, &end);
        if (n < 0 || (n > 0 && out && out->write(buffer.data(), n) < 0)) return -1;
        read += n;
        if (sound && n > 0 && uncomp_uncompress(ctx.get(), n, buffer.data()) < 0) sound = false;
    }
    if (sound && uncomp_end(ctx.get()) < 0) sound = false;
    sound = sound && plain == size;
    // Stored as sent: the bytes are the version.
    if (!sound && stored >= 0 && stored == size && read == size) sound = true;
    // What the decoder said of data that is not a stream is no one's business.
    if (err_pending_count() > pending && pending == 0) err_clear();
    if (sound) return 0;
    char at[32];
    std::snprintf(at, sizeof at, "0x%08x", uint32_t(offset));
    err_msg(kCatalogue, ERR_PART_CONTEXT, "AA_STREAM", at, archive, nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, "AA_STREAM", std::to_string(size), nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, "AA_STREAM", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return 1;
}

// The damage a verified walk found, told once after the rows: what it kept
// from one copy of a record, what it could not prove.
void report_walk(const char* archive, const arch_walk_result& res) {
    if (res.faults.empty()) return;
    err_msg(kCatalogue, ERR_PART_CONTEXT, "AA_DAMAGED", archive, nullptr);
    err_msg(kCatalogue, ERR_PART_ERROR, "AA_DAMAGED", arch_walk_damage_text(res).c_str(), nullptr);
    err_msg(kCatalogue, ERR_PART_ADVICE, "AA_DAMAGED", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
}

// -list: a row for every version the verified walk proves (a record is read
// from the copy that is proven where its two copies differ); each version's
// stored data is read and checked as well. A damaged version or record, told
// after the rows, makes the command fail.
int run_list(arch_desc* a, const char* archive) {
    std::printf("%10s %s %-22.22s %-22.22s %-3.3s %10s %10s %10s %s\n", "OFFSET", "D", "IDENT", "ELEM_ID", "BIN",
                "SIZE", "SZ_COMP", "TIME", "TIME");
    std::printf("%s\n", std::string(113, '-').c_str());
    int damaged = 0;
    arch_walk_result res;
    int rc = arch_walk(
        a, nullptr,
        [&](const arch_walk_version& v) {
            std::printf("0x%08x %c \"%s\" \"%s\" %3d %10d %10d %10u %s\n", uint32_t(v.offset), v.deleted ? 'D' : ' ',
                        v.content_id, v.elem_id, v.binary, v.size, v.stored, v.time, local_time(v.time).c_str());
            if (arch_seek_proven(a, v) < 0) return -1;
            const int stream = read_stream(a, archive, v.offset, v.size, v.stored, nullptr);
            if (stream < 0) return -1;
            damaged += stream > 0;
            return 0;
        },
        &res);
    std::fflush(stdout);
    if (rc == 0) report_walk(archive, res);
    return rc == 0 && (damaged > 0 || !res.faults.empty()) ? -1 : rc;
}

// -remove and -restore: the deleted mark in both copies of the version's
// record. Records the verified walk does not take as a version because they
// lie in the bytes of a version it leaves out are that version's data as
// far as anything can tell: nothing is written there.
int run_mark(arch_desc* a, const Line& l, bool deleted) {
    arch_walk_result res;
    if (arch_walk(a, nullptr, nullptr, &res) < 0) return -1;
    for (const arch_walk_fault& f : res.faults)
        if (f.offset == l.offset && f.kind == ARCH_FAULT_INSIDE) {
            arch_walk_result here;
            here.faults.push_back(f);
            err_msg(kCatalogue, ERR_PART_CONTEXT, "AA_INSIDE", l.offset_text, l.archive, nullptr);
            err_msg(kCatalogue, ERR_PART_ERROR, "AA_INSIDE", arch_walk_damage_text(here).c_str(), nullptr);
            err_msg(kCatalogue, ERR_PART_ADVICE, "AA_INSIDE", nullptr);
            err_msg_record(__FILE__, __LINE__, ERR_ERROR);
            return -1;
        }
    return deleted ? arch_remove(a, l.offset) : arch_restore(a, l.offset);
}

// -get: the version's stored stream, read to its end flag whatever its
// recorded length (a first-layout version's is not known before reading). A
// stream that does not decode to the version's size is not given out: the
// output is left as it was.
int run_get(arch_desc* a, const Line& l) {
    // The version as the verified walk proves it; where no proven version
    // starts there, its record as it stands (whatever it is, its data is
    // checked before any byte is given out).
    arch_walk_version v;
    const int found = arch_walk_find(a, l.offset, nullptr, &v);
    if (found < 0) return -1;
    if (found == 1 ? arch_seek_proven(a, v) < 0 : arch_seek(a, l.offset) < 0) return -1;
    int32_t size = 0, stored = 0;
    if (arch_read_header(a, nullptr, nullptr, &size, &stored, nullptr, nullptr, nullptr, nullptr) < 0) return -1;
    Output out(l.file);
    if (out.open() < 0) return -1;
    if (read_stream(a, l.archive, l.offset, size, stored, &out) != 0) return -1;
    return out.finish();
}

// A field of /proc/self/mountinfo with its escapes ("\040" for a space, and
// so on) undone.
std::string mount_field(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += char(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// `rest` (a path inside a mount, "" or starting with "/") below `base`.
std::string below(const std::string& base, const std::string& rest) {
    if (base == "/") return rest.empty() ? "/" : rest;
    return base + rest;
}

// The part of `path` below `prefix` ("" for the prefix itself, else starting
// with "/"), or false when `path` does not lie there.
bool under(const std::string& path, const std::string& prefix, std::string* rest) {
    if (prefix == "/") {
        *rest = path == "/" ? "" : path;
        return path.size() >= 1 && path[0] == '/';
    }
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() > prefix.size() && path[prefix.size()] != '/') return false;
    *rest = path.substr(prefix.size());
    return true;
}

// Every name by which this process reaches the folder `dir` (an absolute path
// with its links resolved): `dir` itself and the same folder seen through each
// other mount of its file system, as a bind mount of a store's folder, or the
// store's file system mounted twice, shows it. A name counts only when its
// device and inode are the folder's, so no path text alone decides.
std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names{dir};
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return names;
    struct Mount {
        std::string root, point;
    };
    std::vector<Mount> mounts;  // those of the folder's file system
    if (FILE* f = std::fopen("/proc/self/mountinfo", "re")) {
        char line[8192];
        while (std::fgets(line, sizeof line, f)) {
            char device[64], root[4096], point[4096];
            unsigned major_number = 0, minor_number = 0;
            if (std::sscanf(line, "%*s %*s %63s %4095s %4095s", device, root, point) != 3 ||
                std::sscanf(device, "%u:%u", &major_number, &minor_number) != 2)
                continue;
            if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev))
                mounts.push_back({mount_field(root), mount_field(point)});
        }
        std::fclose(f);
    }
    // The folder's place inside its file system, from the mount that holds
    // it (the one with the longest mount point above it).
    const Mount* holder = nullptr;
    std::string rest;
    for (const Mount& m : mounts) {
        std::string r;
        if (under(dir, m.point, &r) && (!holder || m.point.size() > holder->point.size())) holder = &m, rest = r;
    }
    if (!holder) return names;
    const std::string inside = below(holder->root, rest);
    for (const Mount& m : mounts) {
        std::string r;
        if (!under(inside, m.root, &r)) continue;
        const std::string name = below(m.point, r);
        struct stat other {};
        if (name != dir && ::stat(name.c_str(), &other) == 0 && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino)
            names.push_back(name);
    }
    return names;
}

// An exclusive flock, not waited for; false when another descriptor holds a
// lock on the file.
bool lock_now(int fd) {
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return rc == 0;
}

// The locks held for the whole command. A store's files folder is the first
// of the folder that really holds the archive (links resolved) and the three
// above it that holds "incoming" (an
// archive lies in "incoming" or at most three levels below the files folder).
// A file server and the store tools hold a shared lock on that folder while
// they work on the store; an exclusive lock here refuses them and keeps them
// out until the command ends. The archive itself is locked too, against a
// second archive command.
class Locks {
public:
    ~Locks() {
        if (archive_ >= 0) ::close(archive_);
        for (const Folder& f : folders_) ::close(f.fd);
    }
    // The search runs from every name of the archive's folder (folder_names),
    // so that a second name of a live store's folder (a bind mount) still
    // finds that store.
    int lock_store(const Where& w, const char* archive) {
        for (const std::string& name : folder_names(w.dir)) {
            std::string folder = name;
            for (int level = 0; level < 4; ++level) {
                struct stat st {};
                if (::stat((folder + "/incoming").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    if (lock_files_folder(folder, archive) < 0) return -1;
                    break;
                }
                folder += "/..";
            }
        }
        return 0;
    }
    // Opens and locks the archive, and checks that it is whole blocks. A
    // missing file is left to the archive open, which reports it.
    // `path` is the resolved one; `archive` the name the user gave. A file
    // with a second name is refused: that name may lie inside a live store,
    // which no search from this name can find.
    int lock_archive(const std::string& path, const char* archive, bool write) {
        archive_ = base::open_regular(path, (write ? O_RDWR : O_RDONLY) | O_NOFOLLOW);
        if (archive_ < 0) return errno == ENOENT ? 0 : (sys_error(__FILE__, __LINE__, SYS_OPEN_READ, archive), -1);
        struct stat st {};
        if (::fstat(archive_, &st) != 0) {
            sys_error(__FILE__, __LINE__, SYS_STAT, archive);
            return -1;
        }
        if (st.st_nlink > 1) {
            three_parts("AA_LINKS", archive, std::to_string(st.st_nlink).c_str());
            return -1;
        }
        if (!lock_now(archive_)) {
            three_parts("AA_BUSY", archive, nullptr);
            return -1;
        }
        if (st.st_size < ARCH_BLOCK || st.st_size % ARCH_BLOCK != 0) {
            three_parts("AA_LENGTH", archive, std::to_string(st.st_size).c_str());
            return -1;
        }
        return 0;
    }

private:
    // Locks a store's files folder, once however many names lead to it.
    int lock_files_folder(const std::string& folder, const char* archive) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            sys_error(__FILE__, __LINE__, SYS_OPEN_READ, folder.c_str());
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            sys_error(__FILE__, __LINE__, SYS_STAT, folder.c_str());
            ::close(fd);
            return -1;
        }
        for (const Folder& f : folders_)
            if (f.dev == st.st_dev && f.ino == st.st_ino) {
                ::close(fd);
                return 0;
            }
        folders_.push_back({fd, st.st_dev, st.st_ino});
        if (!lock_now(fd)) {
            three_parts("AA_LOCKED", archive, folder.c_str());
            return -1;
        }
        return 0;
    }
    struct Folder {
        int fd;
        dev_t dev;
        ino_t ino;
    };
    std::vector<Folder> folders_;
    int archive_ = -1;
};

int run(const Line& l) {
    if (std::strlen(l.archive) > kPathMax) {
        three_parts("AA_PATH", l.archive, std::to_string(kPathMax).c_str());
        return -1;
    }
    const Where w = real_where(l.archive);
    const bool write = l.command == ADD || l.command == FORMAT || l.command == REMOVE || l.command == RESTORE;
    Locks locks;
    if (locks.lock_store(w, l.archive) < 0) return -1;
    if (l.command != FORMAT && locks.lock_archive(w.dir + "/" + w.name, l.archive, write) < 0) return -1;
    if (l.offset_text && !offset_fits(l)) {
        record_bad_value("AA_OFF", l.offset_text);
        return -1;
    }
    arch_desc* a = arch_open(w.dir.c_str(), w.name.c_str(), write ? 1 : 0,
                             l.command == FORMAT ? ARCH_CREATE_NEW : ARCH_OPEN);
    if (!a) return -1;
    int rc = 0;
    switch (l.command) {
    case ADD: rc = run_add(a, l, w); break;
    case GET: rc = run_get(a, l); break;
    case LIST: rc = run_list(a, l.archive); break;
    case REMOVE: rc = run_mark(a, l, true); break;
    case RESTORE: rc = run_mark(a, l, false); break;
    }
    if (a && arch_close(a, nullptr) < 0) rc = -1;
    return rc;
}

}  // namespace

int aa_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "QRNArchiveAdmin";
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0) return usage(program, ERR_INFORMATION);
    struct Word {
        const char* word;
        int command;
        bool offset;
        bool file;
    };
    static const Word kCommands[] = {
        {"-add", ADD, false, true},     {"-format", FORMAT, false, false}, {"-get", GET, true, true},
        {"-list", LIST, false, false},  {"-remove", REMOVE, true, false},  {"-restore", RESTORE, true, false},
    };
    Line l;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        const Word* c = nullptr;
        for (const Word& k : kCommands)
            if (std::strcmp(word, k.word) == 0) c = &k;
        if (c) {
            if (l.command != NONE) return usage(program, ERR_ERROR);
            l.command = c->command;
            if (i + int(c->offset) + int(c->file) >= argc) return usage(program, ERR_ERROR);
            if (c->offset) {
                l.offset_text = argv[++i];
                if (!parse_offset(l.offset_text, &l.offset)) return bad_value("AA_OFF", l.offset_text);
            }
            if (c->file) l.file = argv[++i];
            continue;
        }
        int field = -1;
        for (int f = 0; f < F_COUNT; ++f)
            if (std::strcmp(word, kFields[f].word) == 0) field = f;
        if (field >= 0) {
            if (l.seen[field] || i + 1 >= argc) return usage(program, ERR_ERROR);
            l.seen[field] = true;
            const char* value = argv[++i];
            if (!set_field(l, field, value)) return bad_value(kFields[field].message, value);
            continue;
        }
        if (l.archive) return usage(program, ERR_ERROR);
        l.archive = word;
    }
    if (l.command == NONE || !l.archive) return usage(program, ERR_ERROR);
    if (!*l.archive) return bad_value("EMPTY_PATH", "archive");
    if (l.file && !*l.file) return bad_value("EMPTY_PATH", "file");
    if (l.command == ADD)
        for (bool s : l.seen)
            if (!s) return usage(program, ERR_ERROR);

    // The archive layer runs on the engine's file layer and memory.
    int rc = sem_start(0) == 0 && shm_start(0, nullptr) == 0 ? run(l) : -1;
    shm_stop();
    sem_stop();
    if (rc < 0) {
        err_display();
        return 1;
    }
    return 0;
}
