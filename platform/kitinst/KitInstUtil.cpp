/*
 * Answers an installer's questions about a destination (path syntax, presence, FAT, free space,
 * recorded levels) and copies a folder's tree into it. Questions about a folder that may not exist
 * yet go through nearest_existing, and both kinds of table are loaded through read_toc.
 * KVXInsCommande accepts one shape of argv and hands source and target to xcopy, which opens both
 * folders and lets a TreeCopy walk them by descriptor. Files and links are made under a part name
 * and then renamed into place. The part of a file being written is also noted in two globals, from
 * which a signal handler removes it.
 */
#include "KitInstUtil.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

std::string sys_text(int err) { return std::strerror(err); }

// Closes a descriptor when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    // A move leaves -1 behind, so exactly one object closes the descriptor.
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now, reporting the close's result.
    int close() noexcept {
        // The member is cleared before the close, so the destructor cannot close the same number
        // again after another open has reused it.
        int fd = fd_;
        fd_ = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }

private:
    int fd_;
};

// The path itself when it exists, else its nearest existing ancestor.
std::string nearest_existing(std::string_view path) {
    std::string p(path);
    while (true) {
        struct stat st {};
        // Any failure of stat, not just a missing entry, moves the search one level up. With only
        // /opt present, "/opt/new/x" becomes "/opt/new", then "/opt", which is returned. A
        // relative path without a slash ends at ".".
        if (!p.empty() && ::stat(p.c_str(), &st) == 0) return p;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) return ".";
        if (slash == 0) return "/";
        p.erase(slash);
    }
}

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "1";
}

bool env_number(const char* name, uint64_t& value) {
    const char* v = std::getenv(name);
    if (!v || !*v) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    // The whole text must be a number: "12k" stops at "k" and is refused. strtoull would take "-1"
    // and wrap it to the largest value, hence the look at the first character. `value` is
    // untouched on failure.
    if (errno != 0 || *end != '\0' || *v == '-') return false;
    value = n;
    return true;
}

// Reads a whole regular file (never through a link, at most 64 MiB).
bool read_regular(std::string_view path, std::string& text, std::string& message) {
    std::string p(path);
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. The type is
    // then checked on the open descriptor, so it belongs to the very file that is read.
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok()) {
        message = p + ": " + (errno == ELOOP ? std::string("not a regular file") : sys_text(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        message = p + ": " + sys_text(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        message = p + ": not a regular file";
        return false;
    }
    constexpr uint64_t limit = 64u << 20;
    if (static_cast<uint64_t>(st.st_size) > limit) {
        message = p + ": file too large";
        return false;
    }
    text.clear();
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            message = p + ": " + sys_text(errno);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        // The size is checked again while reading, because the file can grow after fstat.
        if (text.size() > limit) {
            message = p + ": file too large";
            return false;
        }
    }
    return true;
}

template <class Toc>
int read_toc(std::string_view path, std::unique_ptr<Toc>& toc, std::string& message, bool installed) {
    // The caller's pointer is cleared first, so after a failure it is null and not an older table.
    // Null together with 0 means a table that parsed but is empty; a table whose Parse failed is
    // dropped here.
    toc.reset();
    std::string text;
    if (!read_regular(path, text, message)) return -1;
    auto t = std::make_unique<Toc>();
    if (!t->Parse(text, path, installed, message)) return -1;
    if (!t->IsEmpty()) toc = std::move(t);
    return 0;
}

// ---- the copy ----

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// The entry names of an open folder, sorted, without "." and "..".
bool list_folder(int fd, std::vector<std::string>& names, int& err) {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
    // stays open. A duplicate shares the read position, hence the rewind: the source folder is
    // listed by Scan and again by Tree, and the second listing would otherwise start at the end.
    int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupfd < 0) {
        err = errno;
        return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dupfd));
    if (!dir) {
        err = errno;
        ::close(dupfd);
        return false;
    }
    ::rewinddir(dir.get());
    names.clear();
    while (true) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) {
                err = errno;
                return false;
            }
            break;
        }
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    // Sorting makes the order of the copy, and so of the output lines, independent of the file
    // system.
    std::sort(names.begin(), names.end());
    return true;
}

// The part a copy is writing, for a stop signal that comes meanwhile: its
// folder's descriptor (-1: none) and name. Written only by the copying
// thread, the name before the descriptor; read by the handler.
volatile sig_atomic_t g_partFolder = -1;
// A part name needs at most 9 characters of prefix, 10 digits of a 32-bit process number, a dot
// and 20 digits of counter: 40, plus the closing zero. A fixed array lets the handler read it
// without allocating.
char g_partName[64];
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void remove_part_and_stop(int sig) {
    // Only calls that are allowed in a signal handler are used here: unlinkat, sigaction and
    // raise. The signal is blocked while its handler runs, so the raised one takes effect on
    // return and the parent process sees a death by that signal.
    const int folder = g_partFolder;
    if (folder >= 0) ::unlinkat(folder, g_partName, 0);
    // Then the signal's own end, as if no handler had been there.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

// Installs the handler for each stop signal that would end the process as it
// is (a program that handles or ignores one keeps its own way).
void remove_parts_on_stop_signals() {
    static std::atomic<bool> done{false};
    // Once per process: exchange lets the first TreeCopy install the handlers and turns later ones
    // away, even from other threads.
    if (done.exchange(true)) return;
    for (int sig : kStopSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL) continue;
        struct sigaction act {};
        act.sa_handler = remove_part_and_stop;
        sigemptyset(&act.sa_mask);
        // The other stop signals wait while the handler runs, so a second one cannot interrupt the
        // removal.
        for (int other : kStopSignals) sigaddset(&act.sa_mask, other);
        ::sigaction(sig, &act, nullptr);
    }
}

// A name of a part: ".kvxcopy.PID.N".
constexpr std::string_view kPartPrefix = ".kvxcopy.";
std::string part_name(uint64_t counter) {
    return std::string(kPartPrefix) + std::to_string(::getpid()) + "." + std::to_string(counter);
}

// The process that wrote the part `name`, when the name is one of a part.
std::optional<pid_t> part_writer(std::string_view name) {
    // Takes ".kvxcopy.1234.7" apart into 1234 and 7 and returns 1234. An empty number on either
    // side of the dot, or any character but a digit, means that the name is not a part's.
    if (name.substr(0, kPartPrefix.size()) != kPartPrefix) return std::nullopt;
    name.remove_prefix(kPartPrefix.size());
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    auto digits = [](std::string_view t) { return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    // At most nine digits for the process number, so stol cannot overflow and the result fits
    // pid_t.
    if (dot > 9 || !digits(name.substr(0, dot)) || !digits(name.substr(dot + 1))) return std::nullopt;
    return static_cast<pid_t>(std::stol(std::string(name.substr(0, dot))));
}

// One run of the copy. Every step names an entry relative to an open folder descriptor, so
// renaming a folder higher up does not redirect the copy. A method that returns false has already
// added its reason to output_, and the callers only pass the false upwards until xcopy ends the
// run.
class TreeCopy {
public:
    explicit TreeCopy(const KVXInsProgress& progress) : progress_(progress) { remove_parts_on_stop_signals(); }

    // Adds up the sizes of the regular files for the progress total. What cannot be read counts as
    // 0 without a message, since Tree meets the same entry later and reports it.
    uint64_t Scan(int src) {
        uint64_t total = 0;
        std::vector<std::string> names;
        int err = 0;
        if (!list_folder(src, names, err)) return 0;
        for (const auto& name : names) {
            struct stat st {};
            if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISREG(st.st_mode)) {
                total += static_cast<uint64_t>(st.st_size);
            } else if (S_ISDIR(st.st_mode)) {
                Fd sub(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (sub.ok()) total += Scan(sub.get());
            }
        }
        return total;
    }

    bool Tree(int src, int dst, const std::string& rel) {
        std::vector<std::string> names;
        int err = 0;
        // Leftovers are cleared folder by folder as the walk reaches them, before anything new is
        // written there.
        RemoveStaleParts(dst);
        if (!list_folder(src, names, err)) return Fail(rel.empty() ? "." : rel, err);
        for (const auto& name : names) {
            std::string path = rel.empty() ? name : rel + "/" + name;
            struct stat st {};
            if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(path, errno);
            bool ok = true;
            if (S_ISDIR(st.st_mode)) {
                ok = Folder(src, dst, name, path, st);
            } else if (S_ISREG(st.st_mode)) {
                ok = File(src, dst, name, path, st);
            } else if (S_ISLNK(st.st_mode)) {
                ok = Link(src, dst, name, path, st);
            } else {
                output_ += path + ": not copied (neither a file, a folder nor a link)\n";
            }
            if (!ok) return false;
        }
        return true;
    }

    bool Folder(int src, int dst, const std::string& name, const std::string& path, const struct stat& st) {
        // An existing folder is merged into: entries that the source does not have stay. EEXIST
        // also comes for a file or a link of that name, which the open with O_DIRECTORY and
        // O_NOFOLLOW below then turns down.
        if (::mkdirat(dst, name.c_str(), 0755) != 0 && errno != EEXIST) return Fail(path, errno);
        Fd s(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!s.ok()) return Fail(path, errno);
        Fd d(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!d.ok()) {
            if (errno == ELOOP || errno == ENOTDIR)
                return Fail(path, "the destination holds something else than a folder there (a link is never followed)");
            return Fail(path, errno);
        }
        // mkdirat's mode is reduced by the umask and an existing folder has a mode of its own;
        // fchmod gives 0755 in both cases.
        if (::fchmod(d.get(), 0755) != 0) return Fail(path, errno);
        if (!Tree(s.get(), d.get(), path)) return false;
        // The times come after the contents, because each entry created or renamed in the folder
        // changes its modification time.
        SetTimes(d.get(), st);
        return true;
    }

    bool File(int src, int dst, const std::string& name, const std::string& path, const struct stat& st) {
        // The entry may have been replaced since it was listed. O_NOFOLLOW refuses a link,
        // O_NONBLOCK avoids waiting on a FIFO, and the fstat below, not the older `st`, supplies
        // the type, mode and times used from here on.
        Fd s(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!s.ok()) return Fail(path, errno);
        struct stat sst {};
        if (::fstat(s.get(), &sst) != 0) return Fail(path, errno);
        if (!S_ISREG(sst.st_mode)) return Fail(path, "changed while it was copied");
        std::string temp;
        Fd d;
        // O_EXCL makes sure that the part is a new file of this copy. A name already taken costs
        // one attempt and moves the counter on; after 100 the copy gives up with EEXIST.
        for (int attempt = 0; attempt < 100 && !d.ok(); ++attempt) {
            temp = part_name(counter_++);
            // The name is recorded before the file exists, so a stop signal that arrives right
            // after the creation still finds it.
            RecordPart(dst, temp);
            d = Fd(::openat(dst, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!d.ok()) RecordPart(-1, {});
            if (!d.ok() && errno != EEXIST) return Fail(path, errno);
        }
        if (!d.ok()) return Fail(path, EEXIST);
        // From here on the part is removed on every way out but its rename.
        struct PartRecord {
            // Runs when File returns, after the part has been renamed or removed. A signal in
            // between finds no such name, and its unlinkat has no effect.
            ~PartRecord() { RecordPart(-1, {}); }
        } record;
        // The error comes in by value, so the close and the unlink may change errno without
        // changing the reason that is reported.
        auto abandon = [&](int e) {
            d.reset();
            ::unlinkat(dst, temp.c_str(), 0);
            return Fail(path, e);
        };
        // The kernel copies where it can (copy_file_range); across file
        // systems that refuse it, through one buffer kept for the whole run.
        bool inKernel = true;
        while (true) {
            ssize_t n = 0;
            if (inKernel) {
                // Null offsets make the kernel use and move both descriptors' own positions. That
                // lets the read and write branch carry on where the kernel stopped, without
                // copying a byte twice. A result of 0 is the end of the file.
                n = ::copy_file_range(s.get(), nullptr, d.get(), nullptr, kChunk, 0);
                if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                    inKernel = false;  // the offsets moved only by what was copied
                    continue;
                }
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return abandon(errno);
                }
                if (n == 0) break;
            } else {
                if (buf_.empty()) buf_.resize(kChunk);
                n = ::read(s.get(), buf_.data(), buf_.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return abandon(errno);
                }
                if (n == 0) break;
                size_t done = 0;
                // write may take fewer bytes than asked. If 1000 were read and 600 written, the
                // next turn writes the 400 from offset 600.
                while (done < static_cast<size_t>(n)) {
                    ssize_t w = ::write(d.get(), buf_.data() + done, static_cast<size_t>(n) - done);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        return abandon(errno);
                    }
                    done += static_cast<size_t>(w);
                }
            }
            copied_ += static_cast<uint64_t>(n);
            if (progress_) progress_(copied_, total_, false);
        }
        // Only the owner's execute bit counts: 0750 and 04755 both become 0755, 0640 becomes 0644.
        // Until this point the part has at most mode 0600, so other users cannot open half a file.
        mode_t mode = (sst.st_mode & S_IXUSR) ? 0755 : 0644;
        if (::fchmod(d.get(), mode) != 0) return abandon(errno);
        // After the last write, which would set the modification time anew.
        SetTimes(d.get(), sst);
        // Some file systems report a failed write only at close, so the result is checked before
        // the part may take the final name.
        if (d.close() != 0) {
            int e = errno;
            ::unlinkat(dst, temp.c_str(), 0);
            return Fail(path, e);
        }
        // The rename replaces an older file of that name in one step: a reader sees the old
        // content or the new, never a mixture.
        if (::renameat(dst, temp.c_str(), dst, name.c_str()) != 0) {
            int e = errno;
            ::unlinkat(dst, temp.c_str(), 0);
            return Fail(path, e);
        }
        ++files_;
        (void)st;
        return true;
    }

    bool Link(int src, int dst, const std::string& name, const std::string& path, const struct stat& st) {
        // The buffer is two bytes longer than the reported length; a file system that reports 0
        // gets 257. readlinkat cuts a long text without an error, so a result that fills the
        // buffer may be incomplete and is refused below.
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        ssize_t n = ::readlinkat(src, name.c_str(), target.data(), target.size());
        if (n < 0) return Fail(path, errno);
        if (static_cast<size_t>(n) >= target.size()) return Fail(path, "changed while it was copied");
        std::string text(target.data(), static_cast<size_t>(n));
        std::string temp;
        bool made = false;
        for (int attempt = 0; attempt < 100 && !made; ++attempt) {
            temp = part_name(counter_++);
            if (::symlinkat(text.c_str(), dst, temp.c_str()) == 0)
                made = true;
            else if (errno != EEXIST)
                return Fail(path, errno);
        }
        if (!made) return Fail(path, EEXIST);
        // AT_SYMLINK_NOFOLLOW sets the times of the link itself; without it the call would change
        // the file that the link points to.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(dst, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
        if (::renameat(dst, temp.c_str(), dst, name.c_str()) != 0) {
            int e = errno;
            ::unlinkat(dst, temp.c_str(), 0);
            return Fail(path, e);
        }
        ++files_;
        return true;
    }

    // Parts that an install which ended before its copy did left in `dst`: a
    // file or link named as a part, whose writer no longer runs.
    static void RemoveStaleParts(int dst) {
        std::vector<std::string> names;
        int err = 0;
        if (!list_folder(dst, names, err)) return;
        for (const auto& name : names) {
            const auto writer = part_writer(name);
            // Signal 0 sends nothing and only tests whether the process exists. Only ESRCH proves
            // that it is gone; EPERM means that it runs under another user, so its part stays.
            if (!writer || *writer == ::getpid() || ::kill(*writer, 0) == 0 || errno != ESRCH) continue;
            struct stat st {};
            if (::fstatat(dst, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                ::unlinkat(dst, name.c_str(), 0);
        }
    }

    // Names the part being written for the stop signals' handler, or none.
    static void RecordPart(int dst, const std::string& name) {
        // The descriptor is -1 while the name changes, so the handler sees either no part or a
        // complete name, never half of one. The fences keep the compiler from moving the copy of
        // the name outside the two stores.
        g_partFolder = -1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (dst < 0 || name.size() >= sizeof g_partName) return;
        std::memcpy(g_partName, name.c_str(), name.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_partFolder = dst;
    }

    // Results are ignored here: a copy whose times cannot be set still counts as copied.
    static void SetTimes(int fd, const struct stat& st) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(fd, times);
    }

    bool Fail(const std::string& path, int err) { return Fail(path, sys_text(err)); }
    bool Fail(const std::string& path, const std::string& why) {
        output_ += path + ": " + why + "\n";
        return false;
    }

    std::string output_;
    uint64_t files_ = 0;
    // Bytes written so far, compared with total_ in the progress calls. total_ stays 0 when no
    // progress function was given, because the scan is then left out.
    uint64_t copied_ = 0;
    uint64_t total_ = 0;

private:
    // A reference, so the function must outlive the copy; xcopy's parameter does.
    const KVXInsProgress& progress_;
    uint64_t counter_ = 0;
    static constexpr size_t kChunk = 1 << 20;
    std::vector<char> buf_;  // the copy buffer where the kernel cannot copy
};

int xcopy(const std::string& source, const std::string& target, std::string& output, const KVXInsProgress& progress) {
    TreeCopy copy(progress);
    // Every way out passes here, so the progress function gets its closing call with done set, and
    // `output` is filled on success and failure alike. In the returns below, the comma runs Fail
    // first, so that its line is already in output_.
    auto finish = [&](bool ok) {
        if (progress) progress(copy.copied_, copy.total_, true);
        if (ok) copy.output_ += std::to_string(copy.files_) + " File(s) copied\n";
        output = copy.output_;
        return ok ? 1 : 0;
    };
    Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src.ok()) return copy.Fail(source, errno), finish(false);
    struct stat sst {};
    if (::fstat(src.get(), &sst) != 0) return copy.Fail(source, errno), finish(false);

    std::string t = target;
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    // Splits the target into an existing parent and the folder to create: "/opt/kit/" gives "/opt"
    // and "kit", "/kit" gives "/" and "kit", "kit" gives "." and "kit". "/" leaves an empty name
    // and is refused.
    size_t slash = t.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : t.substr(0, slash));
    std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return copy.Fail(target, "not a folder name"), finish(false);
    Fd par(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!par.ok()) return copy.Fail(parent, errno), finish(false);
    if (::mkdirat(par.get(), last.c_str(), 0755) != 0 && errno != EEXIST) return copy.Fail(target, errno), finish(false);
    Fd dst(::openat(par.get(), last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst.ok()) {
        if (errno == ELOOP || errno == ENOTDIR)
            return copy.Fail(target, "not a folder (a link is never followed)"), finish(false);
        return copy.Fail(target, errno), finish(false);
    }
    if (::fchmod(dst.get(), 0755) != 0) return copy.Fail(target, errno), finish(false);
    if (progress) {
        // The scan is a second walk of the whole source, so it is made only when someone watches
        // the progress.
        copy.total_ = copy.Scan(src.get());
        progress(0, copy.total_, false);
    }
    if (!copy.Tree(src.get(), dst.get(), "")) return finish(false);
    TreeCopy::SetTimes(dst.get(), sst);
    // Flushes the whole file system of the target, which saves an fsync for each file. It comes
    // before the answer, so 1 is returned only when the flush succeeded too.
    if (::syncfs(dst.get()) != 0) return copy.Fail(target, errno), finish(false);
    return finish(true);
}

std::atomic<uint64_t> g_availQueries{0};

}  // namespace

int KVXInsIsRoot() { return ::geteuid() == 0 ? 1 : 0; }

std::string KVXInsGetTempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string dir = t && *t ? t : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string GetDefaultUnloadDir() { return "/opt"; }

int KVXInsIsFat(std::string_view destination) {
    if (env_flag("KVX_INS_FAT")) return 1;
    struct statfs fs {};
    // A file system that cannot be queried counts as not FAT; the caller gets no message about it.
    if (::statfs(nearest_existing(destination).c_str(), &fs) != 0) return 0;
    return fs.f_type == MSDOS_SUPER_MAGIC ? 1 : 0;
}

int KVXInsComputeAvailSpace(std::string_view destination, uint64_t& availableKB, std::string& message) {
    uint64_t fails = 0;
    // The count moves only while the setting holds a valid number. With 2, the first and second
    // query fail and the third goes on below.
    if (env_number("KVX_INS_AVAIL_FAILS", fails) && ++g_availQueries <= fails) {
        message = "free space of " + std::string(destination) + ": query failed (test setting KVX_INS_AVAIL_FAILS)";
        return -1;
    }
    uint64_t kb = 0;
    if (env_number("KVX_INS_AVAIL_KB", kb)) {
        availableKB = kb;
        return 0;
    }
    std::string where = nearest_existing(destination);
    struct statvfs vfs {};
    if (::statvfs(where.c_str(), &vfs) != 0) {
        message = "free space of " + where + ": " + sys_text(errno);
        return -1;
    }
    // 128 bits, because the product of blocks and block size can exceed 64. For 1000 blocks of
    // 4096 bytes it is 4096000, and the shift by 10 gives 4000 KiB; a part of a KiB is dropped.
    unsigned __int128 bytes = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    unsigned __int128 k = bytes >> 10;
    availableKB = k > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(k);
    return 0;
}

int KVXInsCheckSyntaxDir(std::string_view destination, std::string& message) {
    auto refuse = [&](const std::string& why) {
        message = "\"" + std::string(destination) + "\": " + why + "\n";
        return -1;
    };
    if (destination.empty() || destination.front() != '/') return refuse("not an absolute folder path");
    // As unsigned char, bytes from 0x80 up are large and pass, so UTF-8 names are accepted. A
    // signed char would make them negative and thus smaller than 0x20.
    for (unsigned char c : destination)
        if (c < 0x20 || c == 0x7f) return refuse("holds a control character");
    std::string_view rest = destination.substr(1);
    while (true) {
        size_t slash = rest.find('/');
        std::string_view comp = rest.substr(0, slash);
        // This also refuses "/" alone and a trailing slash, since "/opt/" leaves an empty
        // component after the last separator.
        if (comp.empty()) return refuse("holds an empty path component");
        if (comp == "." || comp == "..") return refuse("holds a \".\" or \"..\" component");
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
    }
    return 0;
}

int KVXInsCheckEmptyDir(std::string_view destination, std::string& message) {
    std::string d(destination);
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0) {
        // Only ENOENT counts as absent. A path that leads through a file gives ENOTDIR and is an
        // error.
        if (errno == ENOENT) return 3;
        message = d + ": " + sys_text(errno) + "\n";
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        message = d + ": not a folder\n";
        return -1;
    }
    Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) {
        message = d + ": " + sys_text(errno) + "\n";
        return -1;
    }
    struct stat pst {};
    // The link itself is examined, so a PRESENT that is a symbolic link does not count and the
    // folder is classed as 1.
    if (::fstatat(fd.get(), "control/PRESENT", &pst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(pst.st_mode)) return 2;
    return 1;
}

int KVXInsCheckEmptyDir(std::string_view destination, std::string_view, std::string& message) {
    return KVXInsCheckEmptyDir(destination, message);
}

int KVXInsCreateDirectory(std::string_view folder) {
    std::string f(folder);
    while (f.size() > 1 && f.back() == '/') f.pop_back();
    if (f.empty()) {
        errno = ENOENT;
        return -1;
    }
    // Starting after a leading slash keeps the first prefix from being empty. "/a/b" is then made
    // as "/a" and "/a/b", in that order.
    size_t pos = f.front() == '/' ? 1 : 0;
    while (true) {
        size_t slash = f.find('/', pos);
        std::string prefix = f.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0) {
            int e = errno;
            struct stat st {};
            if (e != EEXIST) return errno = e, -1;
            // stat follows links, so a link to a folder is accepted as a parent.
            if (::stat(prefix.c_str(), &st) != 0) return -1;
            if (!S_ISDIR(st.st_mode)) return errno = ENOTDIR, -1;
        }
        if (slash == std::string::npos) return 0;
        pos = slash + 1;
    }
}

int InitMediaToc(std::string_view path, std::unique_ptr<KVXINSMediaToc>& toc, std::string& message) {
    return read_toc(path, toc, message, false);
}

int InitInstallToc(std::string_view path, std::unique_ptr<KVXINSInstToc>& toc, std::string& message) {
    // The failure code is -2 here, while InitMediaToc passes on the -1 of read_toc.
    return read_toc(path, toc, message, true) == 0 ? 0 : -2;
}

int KVXInsCheckMediaSMP(const KVXINSMediaToc* media, std::string& message) {
    KVXINSStockName list;
    if (!media || media->GetPackage(KVXINSPkgSMP, KVXINSTypeSamples, list, 1) == 0) {
        message = "The medium holds no sample set\n";
        return -1;
    }
    return 0;
}

int KVXInsCheckInstallSMP(const KVXINSInstToc* installed, const KVXINSMediaToc* media, std::string& message) {
    // Without both tables there is nothing to compare, and the answer is 1, no objection.
    if (!installed || !media) return 1;
    if (installed->GetGALevel() != media->GetGALevel()) {
        message = "The destination holds sample sets of GA level \"" + installed->GetGALevel() +
                  "\", the medium those of GA level \"" + media->GetGALevel() + "\"\n";
        return 0;
    }
    return 1;
}

int KVXInsCheckPrereqGA(const KVXINSInstToc* installed, const KVXINSMediaToc*, std::string& message) {
    if (!installed || installed->GetGALevel().empty()) {
        message = "The destination records no GA level\n";
        return 0;
    }
    return 1;
}

int KVXInsCommande(const std::vector<std::string>& argv, std::string& output, const KVXInsProgress& progress) {
    static const std::vector<std::string> xcopy_head = {"XCopy", "/Q", "/E", "/I", "/S"};
    // The length is tested first, because std::equal reads five elements of argv without checking.
    // The comparison is exact: other switches, another order or another case are refused.
    if (argv.size() != 7 || !std::equal(xcopy_head.begin(), xcopy_head.end(), argv.begin())) {
        output = "unknown command\n";
        return 0;
    }
    return xcopy(argv[5], argv[6], output, progress);
}
