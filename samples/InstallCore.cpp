/*
 * Carries out the steps of a samples installation: checking the environment, logging, checking and
 * locking the destination, sizing the chosen sets, copying each one and recording it in the
 * PRESENT file. A batch and a wizard installer share this code and differ by the flags of one
 * process-wide form, which must be set before an InstallCore is made. Paths and the log's state
 * are in a process-wide context. Within an InstallCore, CheckDestination loads what is installed,
 * ComputeRequiredSpace fills the selection from it, and the unit steps index that selection.
 * Failures come back as a result with a message for the user.
 */
#include "InstallCore.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KVXEnvironment.h"
#include "KVXMsgCatalog.h"
#include "KVXSystem.h"

namespace samples {

namespace {

const char* const kRule = "==========================================================\n";

// Built on first use, so code that runs before SetInstallerForm gets the batch form.
InstallerForm& form_storage() {
    static InstallerForm f = InstallerForm::Batch();
    return f;
}

// The log file: a descriptor and its good state.
struct LogFile {
    int fd = -1;
    // Cleared by the first failed write, after which no further write to the file is tried.
    bool good = false;
    ~LogFile() {
        if (fd >= 0) ::close(fd);
    }
};

LogFile& log_file() {
    static LogFile f;
    return f;
}

// One write may take only part of the text, so the rest is sent until nothing is left. On false,
// errno is still that of the failed write, which append_staged reports.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string strip_trailing_slashes(std::string s) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // A lone "/" survives, while "/a//" becomes "/a".
    return s;
}

// Writes `path` whole as `old` followed by `tail` through a temporary file in
// its folder `dirFd`, synced and renamed over it; PRESENT stays as it was on
// any failure. 0, or the errno of the step that failed.
int append_staged(int dirFd, const char* name, const std::string& tail) {
    std::string old;
    // Used for a new file; an existing one passes its own permissions on to its replacement.
    mode_t mode = 0644;
    // O_NOFOLLOW makes a symbolic link fail here. O_NONBLOCK keeps the open from hanging on a
    // named pipe, which the check for a regular file then rejects.
    int in = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        // A missing file is no failure: `old` stays empty and the first entry creates the file.
        if (errno != ENOENT) return errno;
    } else {
        struct stat st {};
        if (::fstat(in, &st) != 0) {
            // Kept before the close, which may change errno.
            int e = errno;
            ::close(in);
            return e;
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(in);
            return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        }
        mode = st.st_mode & 0777;
        char buf[65536];
        while (true) {
            ssize_t n = ::read(in, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                int e = errno;
                ::close(in);
                return e;
            }
            if (n == 0) break;
            old.append(buf, static_cast<size_t>(n));
        }
        ::close(in);
    }
    static unsigned counter = 0;
    std::string temp;
    int out = -1;
    for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
        // The process number and the counter keep names apart between processes and calls. A file
        // left behind under the same name makes O_EXCL fail with EEXIST, and the next number is
        // tried, up to 100 times.
        temp = std::string(name) + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        out = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out < 0 && errno != EEXIST) return errno;
    }
    if (out < 0) return EEXIST;
    // Receives errno as an argument, so the value is taken before the close and the unlink can
    // change it.
    auto abandon = [&](int e) {
        if (out >= 0) ::close(out);
        ::unlinkat(dirFd, temp.c_str(), 0);
        return e;
    };
    if (!write_all(out, old) || !write_all(out, tail)) return abandon(errno);
    // Permissions and data are settled before the rename, so that after a crash the name does not
    // lead to a half-written file.
    if (::fchmod(out, mode) != 0 || ::fsync(out) != 0) return abandon(errno);
    int fd = out;
    // Marks the descriptor as given up, so that abandon does not close the same number a second
    // time.
    out = -1;
    if (::close(fd) != 0) return abandon(errno);
    if (::renameat(dirFd, temp.c_str(), dirFd, name) != 0) return abandon(errno);
    // Makes the rename itself last through a crash. The temporary name is gone by now, so there is
    // nothing left to remove.
    if (::fsync(dirFd) != 0) return errno;
    return 0;
}

}  // namespace

KVXUnicodeString Message(std::string_view catalogue, std::string_view key,
                         std::initializer_list<KVXUnicodeString> parameters, std::string_view defaultText) {
    std::vector<KVXUnicodeString> p(parameters);
    return KVXMsgCatalog::BuildMessage(catalogue, key, p.data(), static_cast<int>(p.size()), defaultText);
}

InstallerForm InstallerForm::Batch() {
    InstallerForm f;
    f.fatFactor = true;
    return f;
}

// With these flags the environment messages carry built-in texts, the prerequisite check runs, and
// the destination is logged before PRESENT is updated. Sizes are not tripled for a FAT
// destination, and free space that cannot be found out counts as 0 KB.
InstallerForm InstallerForm::Wizard() {
    InstallerForm f;
    f.wizard = true;
    f.environmentDefaults = true;
    f.checkPrereqGA = true;
    f.fatFactor = false;
    // Pads the number with blanks on the left to ten places.
    f.sizeFormat = "%10d";
    f.availFailureFails = false;
    f.firstVolume = '0';
    f.logDestinationBeforePresent = true;
    return f;
}

// Copies into the shared form, so references from Form() see the change. An InstallCore made
// earlier keeps the volume letter it started with.
void SetInstallerForm(const InstallerForm& form) { form_storage() = form; }
const InstallerForm& Form() { return form_storage(); }

InstallContext& Context() {
    static InstallContext c;
    return c;
}

std::string FormatCount(const char* format, uint64_t value) {
    // The format's flags, width and precision with a 64-bit conversion.
    std::string f(format);
    // Anything that does not start with % and end with d falls back to a plain %d. The d is then
    // replaced by the 64-bit conversion: "%10d" becomes "%10lu" on 64-bit Linux.
    if (f.size() < 2 || f.front() != '%' || f.back() != 'd') f = "%d";
    f.pop_back();
    f += PRIu64;
    char buf[64];
    std::snprintf(buf, sizeof buf, f.c_str(), value);
    return buf;
}

// "/a/b" gives "b" and a name without a slash comes back whole. A trailing slash would give an
// empty text, which the stripping in CheckEnvironment prevents for the source folder.
std::string LastComponent(std::string_view folder) {
    size_t slash = folder.rfind('/');
    return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

// Stops at the first variable that is missing or empty, or whose folder cannot be reached. Context
// fields filled before that keep their new values, so after false the context may be partly set.
bool CheckEnvironment(KVXUnicodeString& message) {
    const InstallerForm& form = Form();
    InstallContext& ctx = Context();
    // A form with its own defaults looks up every text in one catalogue and falls back to the
    // given wording; the other form uses the catalogue named by the caller and no fallback.
    auto fail = [&](std::string_view catalogue, std::string_view key, std::string_view wizardDefault) {
        message = Message(form.environmentDefaults ? CatInstallSMP : catalogue, key, {},
                          form.environmentDefaults ? wizardDefault : std::string_view());
        return false;
    };
    const char* start = KVXGetEnv("STARTDIR");
    if (!start || !*start || KVXFileAccess(start, 0) != 0)
        return fail(CatInstallSMP, "ErrorSTARTDIR", "STARTDIR is not set\n");
    ctx.startDir = strip_trailing_slashes(start);
    const char* src = KVXGetEnv("SRCDIR");
    if (!src || !*src || KVXFileAccess(src, 0) != 0) return fail(CatInstallSMP, "ErrorSRCDIR", "SRCDIR is not set\n");
    ctx.srcDir = strip_trailing_slashes(src);
    const char* line = KVXGetEnv("PRODUCT_LINE");
    if (!line || !*line) return fail(CatInstallation, "ErrProductLine", "PRODUCT_LINE is not set\n");
    ctx.productLine = line;
    for (char& c : ctx.productLine)
        if (c == '_') c = ' ';
    const char* version = KVXGetEnv("MARKETING_VERSION");
    if (!version || !*version) return fail(CatInstallation, "ErrMarketingVersion", "MARKETING_VERSION is not set \n");
    ctx.marketingVersion = version;
    if (form.wizard) LogMessage("Installation of " + ctx.productLine + " " + ctx.marketingVersion);
    return true;
}

void OpenInstallLog() {
    const InstallerForm& form = Form();
    InstallContext& ctx = Context();
    LogFile& log = log_file();
    // With both variables set no log file is opened, and the messages go to standard output
    // instead.
    bool testMode = std::getenv("QRN_ODT_IN") != nullptr && std::getenv("QRN_ODT_OUT") != nullptr;
    ctx.logPath = KVXInsGetTempDir() + "/kitinst.log";
    if (!testMode && log.fd < 0 && !ctx.logOpen) {
        // Root appends to a file in a folder anybody may write: never through
        // a link, and only to a regular file of its own.
        int fd = ::open(ctx.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Kept at once, because the calls that follow may change errno before the reason is
        // printed.
        int err = errno;
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                err = errno;
            } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
                err = EACCES;
            } else {
                log.fd = fd;
                log.good = true;
                ctx.logOpen = true;
            }
            if (!ctx.logOpen) ::close(fd);
        }
        if (!ctx.logOpen) {
            std::cerr << Message(CatInstallSMP, "ErrOpenLog", {KVXUnicodeString(ctx.logPath)});
            if (form.wizard) {
                std::cerr << std::flush;
            } else {
                std::cerr << std::endl;
                // Put back because writing the message may have changed errno, which perror
                // prints.
                errno = err;
                std::perror("");
            }
        }
    }
    LogMessage(kRule);
    LogMessage("[");
    LogMessage(TimeStamp());
    LogMessage(form.wizard ? " ] - Begin of Samples Installation\n\n" : "\nBegin Installation \n\n");
}

// The wizard writes to the log or, without a usable one, to standard output; a failed write gives
// one warning and sends later messages to standard output. The batch form drops a failed write
// silently, and prints as well when verbose or when no log was opened.
void LogMessage(std::string_view text) {
    const InstallerForm& form = Form();
    InstallContext& ctx = Context();
    LogFile& log = log_file();
    if (form.wizard) {
        if (ctx.logOpen && log.good) {
            if (!write_all(log.fd, text)) {
                log.good = false;
                std::cerr << Message(CatInstallSMP, "ErrWndErrorWriteLog", {KVXUnicodeString(ctx.logPath)})
                          << std::flush << std::endl;
            }
        } else {
            std::cout << text << std::flush << std::endl;
        }
        return;
    }
    if (ctx.logOpen && log.good && !write_all(log.fd, text)) log.good = false;
    if (ctx.verbose || !ctx.logOpen) std::cout << text << std::flush;
}

// ctime_r ends its text with a newline, which is cut off so that the stamp fits between brackets
// on one line.
std::string TimeStamp() {
    std::time_t now = std::time(nullptr);
    char buf[64] = {};
    if (!::ctime_r(&now, buf)) return {};
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The closing lines must be logged before the descriptor goes. A second call finds no good log and
// closes nothing twice.
void CloseInstallLog() {
    InstallContext& ctx = Context();
    LogFile& log = log_file();
    LogMessage("\n\n[");
    LogMessage(TimeStamp());
    // Either may still be empty when the environment check failed early.
    if (!ctx.productLine.empty() && !ctx.marketingVersion.empty())
        LogMessage(" ] - End " + ctx.productLine + " " + ctx.marketingVersion + " Installation\n\n");
    else
        LogMessage(" ] - End Installation\n\n");
    if (Form().wizard) LogMessage(kRule);
    if (ctx.logOpen && log.good && log.fd >= 0) {
        ::close(log.fd);
        log.fd = -1;
        log.good = false;
    }
}

// Takes over the media, which may be null: the list of sample sets is then empty and
// ComputeRequiredSpace fails.
InstallCore::InstallCore(std::unique_ptr<KVXINSMediaToc> media)
    : media_(std::move(media)), volumeLetter_(Form().firstVolume) {}

// Leaves the installed contents and the locks of the previous destination alone. CheckDestination
// must run again for the new folder; LockDestination notices the change by itself.
void InstallCore::SetDestination(std::string destination) {
    destination_ = std::move(destination);
    controlDir_ = destination_ + "/control";
    presentPath_ = controlDir_ + "/PRESENT";
}

std::string InstallCore::DefaultDestination() const {
    // The level is part of the folder name, so without it there is no default and the caller gets
    // an empty path.
    if (!media_ || media_->GetGALevel().empty()) return {};
    return GetDefaultUnloadDir() + "/Vendrolo Orbelane/" + media_->GetGALevel() + "Samples";
}

// The checks run from the path's syntax to the contents. An absent or empty folder returns early,
// so only a folder with contents has its PRESENT file read and compared with the media.
DestinationState InstallCore::CheckDestination(bool syntaxCheck, KVXUnicodeString& message,
                                               const std::function<void()>& afterInstalledRead) {
    const InstallerForm& form = Form();
    std::string msg;
    // Dropped before any early return, so that a folder refused or found empty does not keep the
    // contents of the one checked before it.
    if (form.wizard) installed_.reset();
    if (syntaxCheck && KVXInsCheckSyntaxDir(destination_, msg) == -1) {
        message = KVXUnicodeString(msg);
        return DestinationState::Failed;
    }
    if (form.fatFactor) onFat_ = KVXInsIsFat(destination_) == 1;
    int r = form.wizard ? KVXInsCheckEmptyDir(destination_, msg) : KVXInsCheckEmptyDir(destination_, "", msg);
    // -1 and -2 are failures, 3 is an absent folder and 1 an empty one; any other result is taken
    // as a folder with something in it.
    if (r == -1 || r == -2) {
        message = KVXUnicodeString(msg);
        return DestinationState::Failed;
    }
    if (r == 3) return DestinationState::Absent;
    if (r == 1) return DestinationState::Empty;
    installed_.reset();
    // Only -2 ends the check. After other results `installed_` may still be null, which is why it
    // is tested again below.
    if (InitInstallToc(presentPath_, installed_, msg) == -2) {
        message = KVXUnicodeString(msg);
        return DestinationState::Failed;
    }
    // Lets the caller act once the installed contents are known, before the checks below can
    // refuse them.
    if (afterInstalledRead) afterInstalledRead();
    if (form.checkPrereqGA && KVXInsCheckPrereqGA(installed_.get(), media_.get(), msg) == 0) {
        message = KVXUnicodeString(msg);
        return DestinationState::Failed;
    }
    if (installed_ && KVXInsCheckInstallSMP(installed_.get(), media_.get(), msg) == 0) {
        message = KVXUnicodeString(msg);
        return DestinationState::Failed;
    }
    return DestinationState::Installed;
}

// Before CheckDestination has loaded a PRESENT file nothing counts as installed, so a new
// destination is offered every set.
bool InstallCore::IsInstalled(std::string_view name) const {
    return installed_ && installed_->IsInstalled(name, KVXINSTypeSamples) != -1;
}

std::vector<Candidate> InstallCore::ListSampleSets() const {
    std::vector<Candidate> out;
    if (!media_) return out;
    KVXINSStockName list;
    media_->GetPackage(KVXINSPkgSMP, KVXINSTypeSamples, list, 1);
    for (int i = 0; i < list.GetNbName(); ++i) out.push_back({KVXINSMakeNameRow(list.GetName(i)), list.GetLabel(i)});
    return out;
}

// What is left out depends on the last CheckDestination, so that must have run for the current
// destination.
std::vector<Candidate> InstallCore::CollectCandidates() const {
    std::vector<Candidate> out;
    for (auto& c : ListSampleSets())
        if (!IsInstalled(KVXINSRowName(c.name))) out.push_back(std::move(c));
    return out;
}

bool InstallCore::ComputeRequiredSpace(const std::vector<KVXINSNameRow>& names, KVXUnicodeString& message) {
    // Cleared first, so that a failure cannot leave units of an earlier choice to be copied.
    selection_ = Selection{};
    // The information text is shared by all KVXINSToc objects. It is reset before the call, or an
    // older text would be taken for a failure of this one.
    KVXINSToc::sResetInfoMsg();
    uint64_t size = 0;
    int r = media_ ? media_->GetSize(names.data(), static_cast<int>(names.size()), KVXINSTypeSamples, 0,
                                     selection_.unitCount, selection_.unitNames, installed_.get(),
                                     selection_.unitLetters, nullptr, nullptr, size)
                   : -1;
    std::string info = KVXINSToc::sGetInfoMsg();
    // Any text counts as a failure, whatever GetSize returned.
    if (!info.empty()) {
        LogMessage(info);
        KVXINSToc::sClearInfoMsg();
        // The batch reports it in its own words; the wizard shows it as it is.
        message = Form().wizard ? KVXUnicodeString(info)
                                : Message(CatInstallSMP, "ErrorMediaToc", {KVXUnicodeString(info)});
        selection_.failed = true;
        return false;
    }
    KVXINSToc::sClearInfoMsg();
    if (r != 0) {
        message = Message(CatInstallSMP, "ErrRequired", {}, "Fatal Error, Getsize : -1 \n");
        LogMessage(message);
        selection_ = Selection{};
        selection_.failed = true;
        return false;
    }
    // 64-bit throughout: a tripled size past 64 bits counts as all the space
    // there is, which no destination has.
    if (Form().fatFactor && onFat_) size = size > UINT64_MAX / 3 ? UINT64_MAX : size * 3;
    selection_.size = size;
    // Rounds down: 2047 bytes count as 1 KB. The strict comparison in CheckSpace makes up for the
    // part cut off, since it asks for at least 1 KB more.
    selection_.requiredKB = size >> 10;
    return true;
}

// Needs the size from ComputeRequiredSpace. With 500 KB required and 500 KB free the inclusive
// check passes and the strict one fails.
bool InstallCore::CheckSpace(bool inclusive, KVXUnicodeString& message) {
    std::string msg;
    uint64_t kb = 0;
    if (KVXInsComputeAvailSpace(destination_, kb, msg) == -1) {
        message = KVXUnicodeString(msg);
        if (Form().availFailureFails) return false;
        // Space that cannot be found out counts as none, so a choice that needs space ends in the
        // message about too little of it.
        kb = 0;
    }
    selection_.availableKB = kb;
    bool ok = inclusive ? selection_.requiredKB <= kb : selection_.requiredKB < kb;
    if (!ok) {
        const char* f = Form().sizeFormat;
        message = Message(CatInstallSMP, "ErrWndSizeToUnload.Text",
                          {KVXUnicodeString(FormatCount(f, kb)), KVXUnicodeString(FormatCount(f, selection_.requiredKB)),
                           KVXUnicodeString(destination_)});
    }
    return ok;
}

namespace {

// The folder that holds `path` ("." for a bare name).
std::string ParentOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    // "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// `folder`, or its nearest ancestor that exists.
std::string NearestExisting(std::string folder) {
    // Climbs only while the folder does not exist. Other errors, such as a denied search, end the
    // climb and are left for the open in TakeLock to report. "/" and "." are their own parents, so
    // the loop has to stop there.
    struct stat st {};
    while (::stat(folder.c_str(), &st) != 0 && errno == ENOENT && folder != "/" && folder != ".")
        folder = ParentOf(folder);
    return folder;
}

}  // namespace

// Locks the folder itself through an open descriptor, so no lock file is left behind. The lock
// lasts as long as the descriptor stays in `locks_`.
bool InstallCore::TakeLock(const std::string& folder, KVXUnicodeString& message,
                           const std::function<void()>& waiting) {
    auto fail = [&](int e) {
        message = Message(CatInstallSMP, "ErrWndCreateDir.Text",
                          {KVXUnicodeString(folder), KVXUnicodeString(std::strerror(e))});
        return false;
    };
    auto fd = std::make_unique<base::UniqueFd>(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd->fd < 0) return fail(errno);
    // Tried without blocking first, so that the user can be told before the wait begins.
    if (::flock(fd->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(errno);
        // Without a callback the caller does not want to wait, and the other installation is
        // reported instead.
        if (!waiting) {
            message = Message(CatInstallSMP, "ErrInstallationRunning.Text", {KVXUnicodeString(destination_)});
            return false;
        }
        // Said once for each LockDestination, even when several folders have to be waited for.
        if (!waitSaid_) waiting();
        waitSaid_ = true;
        int r = 0;
        // A signal may interrupt the wait, which then simply starts again.
        while ((r = ::flock(fd->fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (r != 0) return fail(errno);
    }
    locks_.push_back(std::move(fd));
    lockedFolder_ = folder;
    return true;
}

bool InstallCore::LockDestination(KVXUnicodeString& message, const std::function<void()>& waiting) {
    if (!locks_.empty() && lockedDestination_ == destination_) return true;
    // The old locks go first: flock treats a second open of the same folder as another holder even
    // within one process, so this object could end up waiting for itself.
    locks_.clear();
    lockedDestination_.clear();
    lockedFolder_.clear();
    waitSaid_ = false;
    // The parent's lock, or while the parent does not exist yet (nothing is
    // made before the copy) its nearest ancestor's, which whoever makes the
    // parent holds until it ends; a parent made while this one waited is
    // locked as well.
    const std::string parent = ParentOf(destination_);
    // For /opt/x/samples without /opt/x, /opt is locked and the search repeated. If /opt/x has
    // appeared during the wait it is locked too; if /opt is still the nearest folder, its lock is
    // enough.
    for (;;) {
        const std::string folder = NearestExisting(parent);
        if (!locks_.empty() && folder == lockedFolder_) break;
        if (!TakeLock(folder, message, waiting)) {
            locks_.clear();
            return false;
        }
        if (folder == parent) break;
    }
    lockedDestination_ = destination_;
    return true;
}

// The destination is made before the control folder inside it. When a lock is held on an ancestor
// only, the parent made here is locked as well, with an empty callback so that TakeLock waits
// instead of refusing. Without an earlier LockDestination no lock is taken.
bool InstallCore::CreateDestination(KVXUnicodeString& message) {
    for (const std::string* folder : {&destination_, &controlDir_}) {
        if (KVXInsCreateDirectory(*folder) == -1) {
            // Read before the message is built, which may change errno.
            int e = errno;
            message = Message(CatInstallSMP, "ErrWndCreateDir.Text",
                              {KVXUnicodeString(*folder), KVXUnicodeString(std::strerror(e))});
            return false;
        }
    }
    // A parent made here is locked too, for an installation that finds it.
    if (!locks_.empty() && lockedFolder_ != ParentOf(destination_) &&
        !TakeLock(ParentOf(destination_), message, [] {}))
        return false;
    return true;
}

// Looks for the volume in the current folders, then in a folder beside the start folder, and at
// last asks the user. False with an empty message means that the user declined; otherwise the
// message says what failed.
bool InstallCore::SelectMedia(std::string_view unitName, char letter, KVXUnicodeString& message,
                              const VolumePrompt& prompt) {
    if (letter == volumeLetter_) return true;
    InstallContext& ctx = Context();
    std::string marker = ctx.startDir + "/" + letter + ".txt";
    std::string unitPath = ctx.srcDir + "/" + std::string(unitName);
    if (KVXFileAccess(marker, 0) == 0 || KVXFileAccess(unitPath, 0) == 0) {
        volumeLetter_ = letter;
        return true;
    }
    // With a start folder of /cd/1 and letter 2 this looks for /cd/1/../2/2.txt. When found, the
    // start folder becomes /cd/2 and the source folder /cd/2 plus its old last component, for
    // every later unit as well.
    std::string sibling = ctx.startDir + "/../" + letter + "/" + letter + ".txt";
    if (KVXFileAccess(sibling, 0) == 0) {
        size_t slash = ctx.startDir.rfind('/');
        std::string start = slash == std::string::npos ? std::string(1, letter)
                                                       : ctx.startDir.substr(0, slash + 1) + letter;
        std::string last = LastComponent(ctx.srcDir);
        ctx.startDir = start;
        ctx.srcDir = start + "/" + last;
        volumeLetter_ = letter;
        return true;
    }
    if (!prompt) {
        message = Message(CatInstallation, "ErrWndBadCopy");
        return false;
    }
    // Asks again until the marker file of the volume is in the start folder or the user declines.
    while (true) {
        if (!prompt(letter)) {
            message.clear();
            return false;
        }
        if (KVXFileAccess(ctx.startDir + "/" + letter + ".txt", 0) == 0) {
            volumeLetter_ = letter;
            return true;
        }
    }
}

// `i` counts from 0 and is shown from 1. An index outside the selection throws from at(), so
// ComputeRequiredSpace must have succeeded before.
void InstallCore::LogUnitProgress(uint32_t i) const {
    std::string name(KVXINSRowName(selection_.unitNames.at(i)));
    char letter = selection_.unitLetters.at(i);
    LogMessage("(" + std::to_string(i + 1) + " of " + std::to_string(selection_.unitCount) + ") Unload " + name + "(" +
               letter + ")\n");
    if (Context().verbose)
        std::cout << Message(CatInstallSMP, "MsgUnloadSMP",
                             {KVXUnicodeString(std::to_string(i + 1)),
                              KVXUnicodeString(std::to_string(selection_.unitCount)), KVXUnicodeString(name)})
                  << std::flush;
}

bool InstallCore::UnloadSampleSet(uint32_t i, KVXUnicodeString& message) {
    KVXUnicodeString name(KVXINSRowName(selection_.unitNames.at(i)));
    // The unit's folder is its name without the ending: "demo.smp" is copied from "demo". A name
    // without the ending is used whole.
    int pos = name.SearchSubString(".smp", 0, KVXUnicodeString::SearchBackward);
    KVXUnicodeString folder = pos >= 0 ? name.SubString(0, pos) : name;
    InstallContext& ctx = Context();
    std::string source = ctx.srcDir + "/" + folder;
    // An empty folder name would make the source the whole source folder, so it is refused like a
    // missing one.
    if (folder.empty() || KVXFileAccess(source, 0) != 0) {
        message = Message(CatInstallSMP, "ErrWndTransfer");
        message += Message(CatInstallSMP, "ErrUnitFolderMissing", {name, KVXUnicodeString(source)});
        return false;
    }
    std::string target = destination_ + "/" + folder;
    if (Form().wizard)
        LogMessage("(" + std::to_string(i + 1) + " of " + std::to_string(selection_.unitCount) + ") Unload " + name +
                   " - CDROM " + selection_.unitLetters.at(i) + "\n");
    std::string output;
    int r = KVXInsCommande({"XCopy", "/Q", "/E", "/I", "/S", source, target}, output, progress_);
    LogMessage(output);
    // 1 is the success value here. The output was logged before this check, so the log has it for
    // a failed copy too.
    if (r != 1) {
        message = Message(CatInstallSMP, "ErrWndTransfer");
        // The copy's last line is what stopped it ("path: reason"): shown, not only logged.
        std::string cause = output;
        while (!cause.empty() && cause.back() == '\n') cause.pop_back();
        // Keeps only the last line: from "a: copied" followed by "b/c: No space left" the second
        // remains, and the target folder is put before it below.
        if (const size_t nl = cause.rfind('\n'); nl != std::string::npos) cause.erase(0, nl + 1);
        if (!cause.empty() && cause.front() != '/') cause = target + "/" + cause;  // a path inside the unit
        if (!cause.empty()) message += Message(CatInstallSMP, "ErrCopyCause", {KVXUnicodeString(cause)});
        return false;
    }
    return true;
}

// Adds the unit's contents to PRESENT. It belongs after the successful copy of the same unit, or
// PRESENT would list files that are not there.
bool InstallCore::UpdatePresentFile(uint32_t i, KVXUnicodeString& message) {
    if (Form().logDestinationBeforePresent) LogMessage(destination_);
    std::string name(KVXINSRowName(selection_.unitNames.at(i)));
    std::ostringstream text;
    int e = 0;
    if (!media_ || media_->GetUnitToc(text, name) != 0) {
        // A unit without contents on the media is reported through the same message as a file
        // error.
        e = ENOENT;
    } else {
        // The folder is opened once and the temporary file, the rename and the sync all go through
        // this descriptor, so they act on the same folder even if its path changes meanwhile.
        int dir = ::open(controlDir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            e = errno;
        } else {
            e = append_staged(dir, "PRESENT", text.str());
            ::close(dir);
        }
    }
    if (e != 0) {
        message = Message(CatInstallSMP, "ErrWndOpenPresent.Text",
                          {KVXUnicodeString(presentPath_), KVXUnicodeString(std::strerror(e))});
        return false;
    }
    LogMessage(Message(CatInstallation, "UpdatePRESENTLogInfo"));
    return true;
}

}  // namespace samples
