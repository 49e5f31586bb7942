// The save file; see QRNFSDSave.h.
#include "QRNFSDSave.h"

#include "ByteOrder.h"
#include "QRNFSDError.h"
#include "QRNPFSFileSystem.h"
#include "qrnbasic.h"

#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// 32-bit little-endian fields of the stored records.
int32_t ld32(const void* p) { return int32_t(base::load_u32le(p)); }
void st32(void* p, int32_t v) { base::store_u32le(p, uint32_t(v)); }

constexpr int64_t kPiece = 32768;

// The files a save holds, all of the data directory, as the writer stores them.
constexpr const char* kSavedTables[] = {"dir0", "dir1", "versions", "elements"};

struct Entry {
    int32_t area;
    int64_t size;
    std::string name;
};

bool dir_exists(const std::string& p) {
    struct stat s{};
    return ::stat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

std::string parent_of(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

// Reads up to `count` bytes; the number read or -1.
int64_t read_some(int handle, const char* path, void* buf, int64_t count) {
    return fs_handle_read(handle, path, buf, count);
}

// Opens the path for reading when it names a regular file (a link to one
// counts), found without waiting on it; the descriptor is then a plain
// blocking one. -1 for anything else. The file checked is the file read.
int open_regular(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat s{};
    if (::fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || ::fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the records are the writer's: each of kSavedTables once, in the
// data directory's area, and nothing else.
bool save_records_complete(const std::vector<Entry>& entries) {
    if (entries.size() != std::size(kSavedTables)) return false;
    bool seen[std::size(kSavedTables)] = {};
    for (const Entry& e : entries) {
        if (e.area != SAVE_AREA_DATA) return false;
        size_t i = 0;
        while (i < std::size(kSavedTables) && e.name != kSavedTables[i]) ++i;
        if (i == std::size(kSavedTables) || seen[i]) return false;
        seen[i] = true;
    }
    return true;
}

// Reads and checks every header of an open save file, writing nothing: the
// records in order, or -1 (reported) for a save that is not whole.
int read_records(int in, const char* save_file, std::vector<Entry>& entries) {
    entries.clear();
    const int64_t total = fs_handle_seek(in, save_file, 0, 2);
    if (total < 0) return -1;
    // Not even one header: nothing to restore is no success.
    if (total < SAVE_HEADER_SIZE) {
        FSD_ERROR(FSD_READ, save_file);
        return -1;
    }
    int64_t pos = 0;
    while (pos < total) {
        if (total - pos < SAVE_HEADER_SIZE) {
            FSD_ERROR(FSD_READ, save_file);
            return -1;
        }
        unsigned char header[SAVE_HEADER_SIZE];
        if (fs_handle_seek(in, save_file, pos, 0) < 0) return -1;
        const int64_t got = fs_handle_read(in, save_file, header, SAVE_HEADER_SIZE);
        if (got != SAVE_HEADER_SIZE) {
            if (got >= 0) FSD_ERROR(FSD_READ, save_file);
            return -1;
        }
        Entry e;
        const int32_t kind = ld32(header);
        e.area = ld32(header + 4);
        e.size = ld32(header + 8);
        const char* name = reinterpret_cast<const char*>(header + 12);
        const void* nul = std::memchr(name, 0, SAVE_NAME_SIZE);
        if (kind != SAVE_KIND || e.size < 0 || !nul || !save_name_valid(name)) {
            FSD_ERROR(FSD_SAVE, save_file);
            return -1;
        }
        e.name = name;
        pos += SAVE_HEADER_SIZE;
        if (e.size > total - pos) {
            FSD_ERROR(FSD_READ, save_file);
            return -1;
        }
        pos += e.size;
        entries.push_back(std::move(e));
    }
    // Then the records as a whole: exactly the table files the writer
    // stores, each once, all of the data directory. Anything else (a record
    // of the files directory, the log, a name the writer never writes, one
    // twice or one missing) is a damaged save.
    if (!save_records_complete(entries)) {
        FSD_ERROR(FSD_SAVE, save_file);
        return -1;
    }
    return 0;
}

// A save file is a regular file: a pipe, a device or a folder is refused as
// it is opened, without waiting on it (a pipe would wait for a writer, a
// device may never end or end at once). The handle or -1, reported with its
// cause: a file that cannot be opened with the system's error, anything but
// a file with what it is.
int open_save(const char* save_file) {
    const int in = open_regular(save_file);
    if (in >= 0) return in;
    const int open_errno = errno;
    struct stat s{};
    const bool found = ::stat(save_file, &s) == 0;
    if (!found || S_ISREG(s.st_mode)) {
        // Missing, or a file that may not be opened: the system says why.
        if (found) errno = open_errno;
        sys_error(__FILE__, __LINE__, SYS_OPEN_READ, save_file);
        return -1;
    }
    const char* what = S_ISDIR(s.st_mode) ? "a folder" : S_ISFIFO(s.st_mode) ? "a FIFO"
                       : S_ISCHR(s.st_mode) || S_ISBLK(s.st_mode) ? "a device" : S_ISSOCK(s.st_mode) ? "a socket"
                       : "a special file";
    err_msg("QRNFSD", ERR_PART_CONTEXT, "SAVE", save_file, nullptr);
    err_msg("QRNFSD", ERR_PART_ERROR, "SAVE_NOT_FILE", what, nullptr);
    err_msg("QRNFSD", ERR_PART_ADVICE, "SAVE_NOT_FILE", nullptr);
    err_msg_record(__FILE__, __LINE__, ERR_ERROR);
    return -1;
}

}  // namespace

int save_check(const char* save_file) {
    trc_print("save", "save_check: \"%s\"\n", save_file);
    const int in = open_save(save_file);
    if (in < 0) return -1;
    std::vector<Entry> entries;
    int rc = read_records(in, save_file, entries);
    if (fs_handle_close(in, save_file) < 0) rc = -1;
    return rc;
}

int save_open(const char* path) {
    trc_print("save", "save_open: \"%s\"\n", path);
    int handle = -1;
    if (fs_handle_create(path, 0666, &handle) < 0) return -1;
    return handle;
}

int save_close(int save_handle, const char* save_path) {
    trc_print("save", "save_close: \"%s\"\n", save_path);
    int rc = fs_sync(save_handle, save_path);
    if (fs_handle_close(save_handle, save_path) < 0) rc = -1;
    return rc;
}

int save_add(const char* file_path, const char* name, int area, int save_handle, const char* save_path) {
    trc_print("save", "save_add: \"%s\" \"%s\" %d \"%s\"\n", file_path, name, area, save_path);
    if (std::strlen(name) >= size_t(SAVE_NAME_SIZE) || !save_name_valid(name)) {
        err_prog(__FILE__, __LINE__, "Wrong save name \"%s\"\n", name);
        return -1;
    }
    int in = -1;
    if (fs_handle_open(file_path, 0, &in) < 0) return -1;
    int rc = -1;
    do {
        const int64_t size = fs_handle_seek(in, file_path, 0, 2);
        if (size < 0 || fs_handle_seek(in, file_path, 0, 0) < 0) break;
        if (size > INT32_MAX) {
            FSD_ERROR(FSD_OVERFLOW, file_path);
            break;
        }
        unsigned char header[SAVE_HEADER_SIZE] = {};
        st32(header, SAVE_KIND);
        st32(header + 4, area);
        st32(header + 8, int32_t(size));
        std::memcpy(header + 12, name, std::strlen(name));
        int64_t n = fs_handle_write(save_handle, save_path, header, SAVE_HEADER_SIZE);
        if (n < 0) break;
        if (n != SAVE_HEADER_SIZE) {
            FSD_ERROR(FSD_WRITE, save_path);
            break;
        }
        std::vector<unsigned char> buf(kPiece);
        int64_t left = size;
        bool ok = true;
        while (left > 0) {
            const int64_t want = std::min(left, kPiece);
            const int64_t got = read_some(in, file_path, buf.data(), want);
            if (got < 0) {
                ok = false;
                break;
            }
            if (got != want) {
                // The file shrank while it was copied.
                FSD_ERROR(FSD_READ, file_path);
                ok = false;
                break;
            }
            const int64_t put = fs_handle_write(save_handle, save_path, buf.data(), got);
            if (put < 0) {
                ok = false;
                break;
            }
            if (put != got) {
                FSD_ERROR(FSD_WRITE, save_path);
                ok = false;
                break;
            }
            left -= got;
        }
        if (ok) rc = 0;
    } while (false);
    if (fs_handle_close(in, file_path) < 0) rc = -1;
    return rc;
}

int file_restore(int save_handle, const char* save_path, int64_t size, const char* target, const char* area_dir) {
    trc_print("save", "save file_restore: \"%s\" \"%s\" \"%s\"\n", save_path, target, area_dir);
    const std::string t = target;
    const size_t area_len = std::strlen(area_dir);
    if (t.compare(0, area_len, area_dir) != 0) {
        err_prog(__FILE__, __LINE__, "Target \"%s\" is not in \"%s\"\n", target, area_dir);
        return -1;
    }
    if (!dir_exists(parent_of(t)) && fs_create_path(target, target + area_len) < 0) return -1;
    int out = -1;
    if (fs_handle_create(target, 0666, &out) < 0) return -1;
    std::vector<unsigned char> buf(kPiece);
    int64_t left = size;
    bool ok = true;
    while (left > 0 && ok) {
        const int64_t want = std::min(left, kPiece);
        const int64_t got = read_some(save_handle, save_path, buf.data(), want);
        if (got < 0) {
            ok = false;
        } else if (got != want) {
            FSD_ERROR(FSD_READ, save_path);
            ok = false;
        } else {
            const int64_t put = fs_handle_write(out, target, buf.data(), got);
            if (put < 0) {
                ok = false;
            } else if (put != got) {
                FSD_ERROR(FSD_WRITE, target);
                ok = false;
            }
            left -= got;
        }
    }
    if (ok && fs_sync(out, target) < 0) ok = false;
    if (fs_handle_close(out, target) < 0) ok = false;
    if (!ok) {
        fs_remove_file(target, 1);
        return -1;
    }
    return 0;
}

bool save_name_valid(const char* name) {
    std::string_view n(name);
    if (n.empty() || n.front() == '/' || n.find('\\') != n.npos || n.find(':') != n.npos) return false;
    size_t start = 0;
    while (start <= n.size()) {
        size_t end = n.find('/', start);
        if (end == n.npos) end = n.size();
        std::string_view part = n.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // Each component must fit a file name, the last one with the room the
        // temporary name of a restore adds.
        const size_t room = end == n.size() ? SAVE_RESTORE_SUFFIX_MAX : 0;
        if (part.size() + room > SAVE_COMPONENT_MAX) return false;
        start = end + 1;
    }
    return true;
}

int save_unpack(const char* save_file, const char* data_dir, const char* files_dir) {
    trc_print("save", "save_unpack: \"%s\" \"%s\" \"%s\"\n", save_file, data_dir, files_dir);
    const int in = open_save(save_file);
    if (in < 0) return -1;
    int rc = -1;
    std::vector<Entry> entries;
    std::vector<std::string> written;  // temporary files made so far
    do {
        // First pass: the whole save is checked, nothing is written.
        if (read_records(in, save_file, entries) < 0) break;
        bool ok = true;
        int64_t pos = 0;
        // Second pass: each file goes to a temporary name beside its target.
        for (size_t i = 0; i < entries.size() && ok; ++i) {
            const Entry& e = entries[i];
            const char* area = e.area == SAVE_AREA_DATA ? data_dir : files_dir;
            std::string tmp = std::string(area) + "/" + e.name + ".restore~" + std::to_string(i);
            pos += SAVE_HEADER_SIZE;
            if (fs_handle_seek(in, save_file, pos, 0) < 0 || file_restore(in, save_file, e.size, tmp.c_str(), area) < 0) {
                ok = false;
                break;
            }
            written.push_back(tmp);
            pos += e.size;
        }
        if (!ok) break;
        // Last: the temporary files replace their targets.
        for (size_t i = 0; i < entries.size() && ok; ++i) {
            const Entry& e = entries[i];
            const char* area = e.area == SAVE_AREA_DATA ? data_dir : files_dir;
            std::string target = std::string(area) + "/" + e.name;
            if (fs_elem_rename(written[i].c_str(), target.c_str(), 0) < 0) ok = false;
        }
        if (ok) {
            written.clear();
            rc = 0;
        }
    } while (false);
    for (const std::string& tmp : written) fs_remove_file(tmp.c_str(), 1);
    if (fs_handle_close(in, save_file) < 0) rc = -1;
    return rc;
}
