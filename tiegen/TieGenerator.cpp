/*
 * Turns the preprocessed declarations of an interface into a header of TIE macros. A run settles
 * the names from the command line, opens a temporary output, splits the input into lines and
 * indexes the classes in it. It then walks from the interface up through its bases and adds a row
 * to one shared TieInterface for each pure virtual method it accepts; the header text is formed
 * after the whole walk. The index pass and the walk filter comments separately, and the walk uses
 * the index to jump between classes. Errors are printed where they are found and unwound as a
 * Stop.
 */
#include "TieGenerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

#include "StagedFile.h"
#include "TieHeader.h"

namespace tiegen {

namespace {

// The test in ClassIndex() counts the new entry and uses >=, so 4999 entries fit and the 5000th
// stops the run.
constexpr std::size_t kClassIndexCapacity = 5000;
// Limits the rows of the interface and its bases together; 1000 fit, and one more stops the run
// with status 5.
constexpr std::size_t kMaxRows = 1000;
constexpr std::string_view kCreatedFiles = "KX7OLTIE.createdfiles";

// Ends the run with a status; the message has been printed already.
struct Stop {
    int status;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool Contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// `word` somewhere in `s` with a ":" after it.
bool HasWithColonAfter(std::string_view s, std::string_view word) {
    // Tries the first occurrence of the word only; the colon may stand anywhere behind it, so
    // "public:" and "public :" both match.
    const std::size_t at = s.find(word);
    return at != std::string_view::npos && s.find(':', at + word.size()) != std::string_view::npos;
}

// Blanks, tabs and line ends only.
bool IsEmptyText(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Tokens split at blanks, tabs, line ends, ":", "(" and ")".
std::vector<std::string> Tokens(std::string_view s) {
    // Brackets vanish in the split: class __declspec(novtable) IFoo : public IUnknown gives class,
    // __declspec, novtable, IFoo, public, IUnknown.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        i = s.find_first_not_of(" \t\r\n:()", i);
        if (i == std::string_view::npos) break;
        std::size_t end = s.find_first_of(" \t\r\n:()", i);
        if (end == std::string_view::npos) end = s.size();
        out.emplace_back(s.substr(i, end - i));
        i = end;
    }
    return out;
}

// The position of the declaration keyword: "class", or failing that "struct".
struct Keyword {
    // npos means that neither keyword occurs; callers test this before they use size.
    std::size_t at = std::string::npos;
    std::size_t size = 0;
};
Keyword FindKeyword(std::string_view s) {
    // This is a plain text search, so a longer word such as "classes" matches too. ClassIndex()
    // therefore compares the length of the first token with size.
    std::size_t at = s.find("class");
    if (at != std::string_view::npos) return {at, 5};
    at = s.find("struct");
    if (at != std::string_view::npos) return {at, 6};
    return {};
}

// Block and line comments, carried from line to line.
class CommentFilter {
public:
    // Keep hands back text that may have become empty, Skip marks a line inside a comment opened
    // earlier, and Error means a close without an open.
    enum class Result { Keep, Skip, Error };

    Result apply(std::string& line, bool walk) {
        // The walk blanks preprocessor lines so that a line marker cannot become part of a
        // statement.
        if (walk && StartsWith(line, "#")) line.clear();
        if (const std::size_t at = line.find("//"); at != std::string::npos) line.resize(at);
        bool ownOpen = false;
        if (depth_ == 0) {
            std::size_t from = 0;
            for (;;) {
                const std::size_t open = line.find("/*", from);
                if (open == std::string::npos) break;
                ownOpen = true;
                std::string rest = line.substr(open + 2);
                line.resize(open);
                ++depth_;
                const std::size_t close = rest.find("*/");
                if (close == std::string::npos) break;
                --depth_;
                from = line.size();
                line += rest.substr(close + 2);
            }
        }
        if (const std::size_t close = line.find("*/"); close != std::string::npos) {
            --depth_;
            if (!ownOpen) line.erase(0, close + 2);
        }
        if (depth_ < 0) return Result::Error;
        if (!ownOpen && depth_ > 0) return Result::Skip;
        return Result::Keep;
    }

    // Needed when the walk jumps to another line, where a comment left open at the old place has
    // no meaning.
    void reset() { depth_ = 0; }

private:
    // Is 1 while a block comment is open across lines. Openings are counted at depth 0 only, so
    // comments do not nest.
    long depth_ = 0;
};

// The input, whole, as lines (line ends dropped, a "\r" before "\n" too),
// with the place each line had before preprocessing where the input carries
// the preprocessor's line markers.
struct Input {
    std::vector<std::string> lines;
    // Ascending and beginning with 0, which the binary search in lineAt() relies on.
    std::vector<std::size_t> starts;  // file position of each line
    std::vector<int> origFile;        // -1: no marker seen
    // Names a real place only where origFile is not negative.
    std::vector<long> origLine;
    // A name is added whenever the marker's file changes, so a file that is returned to after an
    // include appears again.
    std::vector<std::string> files;
    bool endsWithLine = true;

    std::size_t lineAt(std::size_t position) const {
        const auto it = std::upper_bound(starts.begin(), starts.end(), position);
        return static_cast<std::size_t>(it - starts.begin()) - 1;
    }
};

// `# <n> "<file>" ...` or `#line <n> "<file>"`.
bool ParseLineMarker(std::string_view s, long& number, std::string& file) {
    if (!StartsWith(s, "#")) return false;
    std::size_t i = 1;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (s.substr(i, 4) == "line") i += 4;
    while (i < s.size() && IsBlank(s[i])) ++i;
    // The loop below stops once n has nine significant digits, so n fits a 32-bit long. A tenth
    // digit then fails the blank test, and the line is no marker.
    const std::size_t digits = i;
    long n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n < 100000000) n = n * 10 + (s[i++] - '0');
    if (i == digits || i >= s.size() || !IsBlank(s[i])) return false;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size() || s[i] != '"') return false;
    const std::size_t close = s.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    number = n;
    file = std::string(s.substr(i + 1, close - i - 1));
    return true;
}

// Cuts the data at each "\n" and works out the original places on the way. Empty data gives no
// lines, and a final "\n" adds no empty one.
Input SplitInput(const std::string& data) {
    Input in;
    std::size_t pos = 0;
    int file = -1;
    long next = 0;
    while (pos < data.size()) {
        std::size_t end = data.find('\n', pos);
        const bool complete = end != std::string::npos;
        if (!complete) end = data.size();
        std::string text = data.substr(pos, end - pos);
        if (complete && !text.empty() && text.back() == '\r') text.pop_back();
        // The place is recorded before the marker test, so a marker line still carries the count
        // that ran before it. After # 12 "a.h" the next line gets 12 and the one after that 13.
        in.starts.push_back(pos);
        in.origFile.push_back(file);
        in.origLine.push_back(next);
        long number = 0;
        std::string name;
        if (ParseLineMarker(text, number, name)) {
            if (file < 0 || in.files[static_cast<std::size_t>(file)] != name) {
                in.files.push_back(name);
                file = static_cast<int>(in.files.size()) - 1;
            }
            next = number;
        } else {
            ++next;
        }
        in.lines.push_back(std::move(text));
        in.endsWithLine = complete;
        pos = complete ? end + 1 : end;
    }
    return in;
}

// Reads a regular file whole; nullopt when it does not open or is no regular file.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a named pipe without a writer, which the type test
    // then rejects. Testing the open descriptor instead of the path makes sure that the file
    // checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Together with the process id this keeps the temporary names used within one process apart.
std::atomic<unsigned> g_tempCounter{0};

// A file written under a temporary name beside its own and renamed over it
// only when the run succeeds.
class OutputFile {
public:
    // Call create(), finish() and publish() in this order; discard() may come at any point. The
    // constructor itself touches no file.
    explicit OutputFile(std::filesystem::path path) : path_(std::move(path)) {}
    // Releases the descriptor only. A temporary file that was not published stays on disk unless
    // discard() is called, so failing paths must call it.
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool create() {
        // rename() puts a new file in place of the old one, so the permission bits of an existing
        // regular file are carried over. lstat() does not follow a link, so a link at the name
        // leaves the default.
        mode_t mode = 0666;
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
        // The counter moves on with each attempt, so a name in use leads to a different one. Any
        // other failure ends the loop at once.
        for (int attempt = 0; attempt < 100; ++attempt) {
            // The temporary stands in the target's folder because rename() cannot cross file
            // systems.
            const std::filesystem::path temp = base::temporary_beside(
                (path_.parent_path() / ("." + path_.filename().string())).string(),
                "." + std::to_string(::getpid()) + "." + std::to_string(g_tempCounter++) + ".tmp");
            // O_EXCL makes the call fail on a name in use, so an existing file is not opened or
            // overwritten.
            fd_ = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            if (fd_ >= 0) {
                error_ = 0;
                temp_ = std::move(temp);
                if (mode != 0666) (void)::fchmod(fd_, mode);
                return true;
            }
            if (errno != EEXIST) {
                error_ = errno;
                return false;
            }
        }
        error_ = EEXIST;
        return false;
    }

    // Writes, syncs and closes the temporary file.
    bool finish(std::string_view text) {
        if (fd_ < 0) return false;
        // write() may take only part of the text; the view shrinks by what was taken until nothing
        // is left. Empty text skips the loop but is still synced and closed.
        while (!text.empty()) {
            const ssize_t n = ::write(fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that takes nothing sets no errno, so it is reported as a full disk.
                error_ = n < 0 ? errno : ENOSPC;
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        // Synced before the rename, so that after a crash the final name does not lead to contents
        // that were not yet stored.
        const bool synced = ::fsync(fd_) == 0;
        if (!synced) error_ = errno;
        // fd_ is cleared before close() so that neither the destructor nor discard() closes the
        // same number again, even when close() fails.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            if (synced) error_ = errno;
            return false;
        }
        return synced;
    }

    bool publish() {
        // Tests only that a temporary exists, so the caller must have seen finish() succeed first.
        if (temp_.empty()) return false;
        if (::rename(temp_.c_str(), path_.c_str()) != 0) {
            error_ = errno;
            return false;
        }
        // The temporary name no longer exists, and discard() must not try to remove it.
        temp_.clear();
        // The new name is an entry in the folder, so the folder is synced as well. A failure here
        // is ignored, since the rename has already taken effect.
        const std::filesystem::path dir = path_.parent_path().empty() ? "." : path_.parent_path();
        const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            (void)::fsync(dfd);
            ::close(dfd);
        }
        return true;
    }

    // Removes the temporary file and whatever stands at the file's name (a
    // link as a name).
    void discard() {
        // Works in any state: after publish() it removes the published file, and without a
        // create() it removes what an earlier run left at the name.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!temp_.empty()) ::unlink(temp_.c_str());
        temp_.clear();
        struct stat st {};
        if (::lstat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path_.c_str());
    }

    // ": " and the system's text for the last failure, "" when none is known.
    std::string cause() const { return error_ ? std::string(": ") + std::strerror(error_) : std::string(); }

private:
    std::filesystem::path path_;
    std::filesystem::path temp_;
    int fd_ = -1;
    // An errno value, or 0 when no failure is recorded.
    int error_ = 0;
};

struct ClassEntry {
    std::string name;
    // Offset of a line start in the input, which SeekClass() turns back into a line index.
    std::size_t position;
};

// Holds the state of a single run. Rows, index and counters are not reset at the start, so run()
// is meant to be called once per object.
class Run {
public:
    Run(const std::vector<std::string>& args, std::filesystem::path workdir, std::ostream& out, std::ostream& err)
        : args_(args), workdir_(std::move(workdir)), out_(out), err_(err) {}

    // The two try levels separate what may be removed. A Stop from the arguments or from files()
    // leaves existing outputs alone; one raised from readInput() on discards them. A missing input
    // therefore also removes an older header of the same name.
    int run() {
        try {
            arguments();
            controlFile();
            files();
            try {
                readInput();
                ClassIndex();
                // ClassIndex() sets allEmpty_, so the test has to follow it.
                if (allEmpty_) return emptyInput();
                out_ << "TIE file     :" << outputName_ << "\n\n\n";
                walk();
                CloseClassIndex();
                return finish();
            } catch (const Stop& stop) {
                discardOutputs();
                return stop.status;
            }
        } catch (const Stop& stop) {
            return stop.status;
        }
    }

private:
    // Step 1: the command line.
    void arguments() {
        const std::string program = args_.empty() ? std::string("KX7OLTIE") : args_[0];
        const auto isOption = [](const std::string& a) { return a == "-I" || a == "-F"; };
        if (args_.size() == 2 && (args_[1] == "-h" || args_[1] == "--help")) {
            // No interface is named so: a request for help writes no file.
            out_ << "Usage : " << program << " <interface name> [ -I <interface path> / -F <paths file> ]\n"
                 << "Writes TIE_<interface name>.h, the TIE macros that bind an implementation to the interface,\n"
                 << "from its preprocessed declarations in TIE_<interface name>.i of the current folder.\n"
                 << "A name that begins with TIE_ is a control file (lines LOG, THREAD_SAFE, //private,\n"
                 << "//protected, //public); the run then also writes KX7OLTIE.createdfiles.\n"
                 << "-I and -F (with their value, before or after the name) are accepted and change nothing.\n";
            // Raised before files() runs, so no output is created or removed.
            throw Stop{0};
        }
        if (args_.size() == 2) {
            name_ = args_[1];
        } else if (args_.size() == 4) {
            // Accepts option, value, name or name, option, value: "-I dir IFoo" and "IFoo -F list"
            // both give IFoo. The value is not kept.
            const std::string& a = args_[1];
            const std::string& b = args_[2];
            const std::string& c = args_[3];
            if (isOption(a) && !isOption(b) && !isOption(c))
                name_ = c;
            else if (!isOption(a) && isOption(b) && !isOption(c))
                name_ = a;
            else {
                err_ << "Usage : " << program << " <interface name> [ -I <interface path> ]\n";
                throw Stop{1};
            }
        } else {
            err_ << "Usage : " << program << " <interface name> [ -I <interface path> / -F <paths file> ]\n";
            throw Stop{1};
        }
    }

    // Step 2: the control file.
    void controlFile() {
        if (!StartsWith(name_, "TIE_")) {
            interfaceName_ = name_;
            return;
        }
        controlMode_ = true;
        // A control file that cannot be read is no error; the settings then keep their defaults.
        if (const auto text = ReadRegularFile(workdir_ / name_)) {
            const Input control = SplitInput(*text);
            for (const std::string& line : control.lines) {
                // Each test looks at the start of the line alone, and the last exposure line wins.
                if (StartsWith(line, "LOG")) tie_.traceCalls = true;
                if (StartsWith(line, "//private")) exposure_ = 1;
                if (StartsWith(line, "//protected")) exposure_ = 2;
                if (StartsWith(line, "//public")) exposure_ = 3;
                if (StartsWith(line, "THREAD_SAFE")) tie_.threadSafe = true;
            }
        }
        // Takes the interface name from between the prefix and the first dot: TIE_IFoo.ctl is cut
        // to TIE_IFoo and then to IFoo. The prefix test above guarantees the four characters that
        // substr(4) skips.
        std::string cut = name_.substr(0, name_.find('.'));
        interfaceName_ = cut.substr(4);
    }

    // Step 3: the file names and the output.
    void files() {
        tie_.name = interfaceName_;
        outputName_ = "TIE_" + interfaceName_ + ".h";
        inputName_ = "TIE_" + interfaceName_ + ".i";
        // The temporary is created before the input is read, so a folder that cannot be written to
        // ends the run early.
        output_.emplace(workdir_ / outputName_);
        if (!output_->create()) {
            err_ << "Can't open  " << outputName_ << output_->cause() << "\n";
            output_.reset();
            throw Stop{1};
        }
        // Only the path is set here; finish() or emptyInput() creates the file.
        if (controlMode_) createdFiles_.emplace(workdir_ / std::string(kCreatedFiles));
    }

    void readInput() {
        const auto data = ReadRegularFile(workdir_ / inputName_);
        if (!data) {
            err_ << "Can't open " << inputName_ << "\n";
            throw Stop{1};
        }
        input_ = SplitInput(*data);
    }

    void discardOutputs() {
        if (output_) output_->discard();
        if (createdFiles_) createdFiles_->discard();
    }

    // The location line after a diagnostic about the input's text.
    void location(std::size_t line, bool inIndex) {
        // The index counts from 0, the message from 1.
        err_ << inputName_ << ":" << (line + 1) << ": ";
        if (inIndex)
            err_ << "in the class index";
        else
            err_ << "in class " << currentClass_;
        if (line < input_.lines.size() && input_.origFile[line] >= 0)
            err_ << " (" << input_.files[static_cast<std::size_t>(input_.origFile[line])] << ":"
                 << input_.origLine[line] << ")";
        err_ << "\n";
    }

    // The message brings its own line end, so the location stands on the following line. The Stop
    // unwinds to run(), which removes the outputs.
    [[noreturn]] void fail(std::string_view message, std::size_t line, bool inIndex = false, int status = 1) {
        err_ << message;
        location(line, inIndex);
        throw Stop{status};
    }

    // Step 5: the class index.
    void ClassIndex() {
        // Enters a class when a colon follows its name, on the same line or on the next kept line,
        // so a forward declaration such as class IFoo; is normally left out. The filter is local,
        // which leaves comments_ untouched for the walk.
        CommentFilter comments;
        std::size_t lastPosition = 0;
        std::optional<std::string> pendingName;
        bool pendingNoName = false;
        std::size_t pendingPosition = 0;
        // Duplicate names are entered as they come; SeekClass() takes the first.
        const auto enter = [&](const std::string& name, std::size_t position, std::size_t line) {
            if (index_.size() + 1 >= kClassIndexCapacity) fail("Maximum number of class reached\n", line, true);
            index_.push_back({name, position});
        };
        for (std::size_t i = 0; i < input_.lines.size(); ++i) {
            std::string line = input_.lines[i];
            // Tested before the comments are removed, so an input that holds comments alone does
            // not count as empty.
            if (!StartsWith(line, "#") && !IsEmptyText(line)) allEmpty_ = false;
            const auto result = comments.apply(line, false);
            if (result == CommentFilter::Result::Error) fail("Comment error\n", i, true);
            if (result == CommentFilter::Result::Skip) continue;
            const Keyword kw = FindKeyword(line);
            if (kw.at != std::string::npos) {
                // A new keyword replaces whatever was still waiting for its colon or name.
                pendingName.reset();
                pendingNoName = false;
                const std::vector<std::string> tokens = Tokens(std::string_view(line).substr(kw.at));
                std::optional<std::string> name;
                // Token 0 is the keyword, so the search for the name starts behind it. Attribute
                // words are passed over, and uuid takes its value along: uuid(x) IFoo gives uuid,
                // x, IFoo, and the extra step skips x.
                for (std::size_t t = 1; t < tokens.size(); ++t) {
                    const std::string& tok = tokens[t];
                    if (tok == "__declspec" || tok == "_declspec" || tok == "dllimport" || tok == "dllexport" ||
                        tok == "novtable")
                        continue;
                    if (tok == "uuid") {
                        ++t;
                        continue;
                    }
                    name = tok;
                    break;
                }
                // Tells the keyword from a longer word that begins with it: "classes" has 7
                // characters, not 5. Only the true keyword moves lastPosition and prints the name.
                const bool exact = !tokens.empty() && tokens[0].size() == kw.size;
                if (exact) lastPosition = input_.starts[i];
                if (name) {
                    if (exact) out_ << *name << "\n";
                    if (Contains(line, ":"))
                        enter(*name, lastPosition, i);
                    else
                        pendingName = name;
                } else {
                    pendingNoName = true;
                    // The name is expected on the next kept line, but the entry must point to the
                    // keyword's line, where findDeclaration() has to start.
                    pendingPosition = lastPosition;
                }
                continue;
            }
            // Waiting lasts for one kept line, even an empty one. Without a colon on it the
            // pending declaration is dropped.
            if (pendingName) {
                if (Contains(line, ":")) enter(*pendingName, lastPosition, i);
                pendingName.reset();
            } else if (pendingNoName) {
                pendingNoName = false;
                const std::vector<std::string> tokens = Tokens(line);
                if (!tokens.empty() && Contains(line, ":")) enter(tokens[0], pendingPosition, i);
            }
        }
    }

    void CloseClassIndex() { index_.clear(); }

    int emptyInput() {
        // An input without text is a success: the header, and in control mode the list too, are
        // published empty. If the list fails afterwards, the Stop makes run() remove the header
        // again.
        if (!output_->finish({}) || !output_->publish()) {
            err_ << "Can't write " << outputName_ << output_->cause() << "\n";
            throw Stop{1};
        }
        if (createdFiles_) {
            if (!createdFiles_->create() || !createdFiles_->finish({}) || !createdFiles_->publish()) {
                err_ << "Can't open KX7OLTIE.createdfiles" << createdFiles_->cause() << "\n";
                throw Stop{1};
            }
        }
        return 0;
    }

    // Step 9.
    int finish() {
        // Runs after the walk, when the rows of all classes are present.
        FillForwarding(tie_);
        const std::string header = TieHeaderText(tie_);
        // The header is written and synced here but gets its name last, so it does not appear
        // before the list is in place. If that last step fails, run() discards both.
        if (!output_->finish(header)) {
            err_ << "Can't write " << outputName_ << output_->cause() << "\n";
            throw Stop{1};
        }
        if (createdFiles_) {
            std::string line = outputName_;
            // Both 2 and 0, where no exposure line was given, come out as Protected.
            line += exposure_ == 1 ? " Interface Private\n" : exposure_ == 3 ? " Interface Public\n"
                                                                             : " Interface Protected\n";
            if (!createdFiles_->create() || !createdFiles_->finish(line) || !createdFiles_->publish()) {
                err_ << "Can't open KX7OLTIE.createdfiles" << createdFiles_->cause() << "\n";
                throw Stop{1};
            }
        }
        if (!output_->publish()) {
            err_ << "Can't write " << outputName_ << output_->cause() << "\n";
            throw Stop{1};
        }
        return 0;
    }

    // The next line of the walk after comment handling; false at the end of the file.
    bool nextLine(std::string& line) {
        // Sets lastRead_ before the filter runs, so a comment error names the right line. Lines
        // inside a comment are passed over, while emptied ones are returned.
        while (cur_ < input_.lines.size()) {
            lastRead_ = cur_;
            line = input_.lines[cur_++];
            const auto result = comments_.apply(line, true);
            if (result == CommentFilter::Result::Error) fail("Comment error\n", lastRead_);
            if (result == CommentFilter::Result::Keep) return true;
        }
        return false;
    }

    void SeekClass(const std::string& name) {
        // The first entry of that name wins. If there is none, cur_ stays put and the search for
        // the declaration goes on from where the previous class ended.
        for (const ClassEntry& entry : index_) {
            if (entry.name == name) {
                cur_ = input_.lineAt(entry.position);
                comments_.reset();
                return;
            }
        }
    }

    // Step 6.
    void walk() {
        // Starting at the end means that an interface missing from the index finds no line to read
        // and is reported by findDeclaration().
        cur_ = input_.lines.size();
        lastRead_ = input_.lines.empty() ? 0 : input_.lines.size() - 1;
        currentClass_ = interfaceName_;
        std::set<std::string> read;
        for (;;) {
            // Each round must add a new name, which also bounds the loop. If A derives from B and
            // B from A, the third round fails on A.
            if (!read.insert(currentClass_).second) {
                err_ << "Inheritance loop on class " << currentClass_ << "\n";
                location(lastRead_, false);
                throw Stop{1};
            }
            SeekClass(currentClass_);
            // Is 1 while the interface itself is read and higher for its bases; handleStatement()
            // depends on this.
            ++classCount_;
            std::string line;
            findDeclaration(line);
            // Cleared before findInheritance(), which may set it through base(). If it is still
            // empty after the methods are read, a root was reached.
            nextClass_.clear();
            findInheritance(line);
            findSectionLabel();
            readMethods();
            if (nextClass_.empty()) break;
            currentClass_ = nextClass_;
        }
    }

    void findDeclaration(std::string& line) {
        // Accepts the name behind the keyword or anywhere on the next kept line. The line that
        // holds it is left in the caller's variable, because the base often stands on the same
        // line.
        const auto holdsName = [&](const std::string& l, std::size_t from) {
            return l.find(currentClass_, from) != std::string::npos;
        };
        for (;;) {
            if (!nextLine(line)) fail("Can't find declaration for the current class\n", lastRead_);
            const Keyword kw = FindKeyword(line);
            if (kw.at == std::string::npos) continue;
            if (holdsName(line, kw.at + kw.size)) return;
            if (!nextLine(line)) fail("Can't find declaration for the current class\n", lastRead_);
            if (holdsName(line, 0)) return;
        }
    }

    void findInheritance(std::string line) {
        for (;;) {
            // For "IFoo : public IUnknown {" the base is the text after "public" and its blanks,
            // up to the next space or the line end: IUnknown. Without a match the following lines
            // are searched.
            const std::size_t at = line.find("public");
            if (at != std::string::npos) {
                std::size_t i = at + 6;
                while (i < line.size() && IsBlank(line[i])) ++i;
                if (i < line.size()) {
                    const std::size_t end = std::min(line.find(' ', i), line.size());
                    base(line.substr(i, end - i));
                    return;
                }
            }
            if (!nextLine(line)) fail("Can't find inheritance\n", lastRead_);
        }
    }

    // A root ends the walk; any other base is read next.
    void base(const std::string& name) {
        // The known roots leave nextClass_ empty, which ends the walk. IUnknown changes no setting
        // but needs its own branch, or it would be looked up as a class to read.
        if (name == "KVXBaseUnknown" || name == "KVXInterfaceObject" || name == "KVXDataExtendable") {
            tie_.baseUnknownRoot = true;
            tie_.dispatchLevel = 1;
        } else if (name == "KVXBaseDispatch") {
            tie_.baseUnknownRoot = true;
            tie_.dispatchLevel = 2;
        } else if (name == "IUnknown") {
        } else if (name == "IDispatch") {
            tie_.dispatchLevel = 1;
        } else if (name == "KVXSysTSBaseUnknown") {
            tie_.threadSafe = true;
            tie_.baseUnknownRoot = true;
            tie_.dispatchLevel = 0;
        } else {
            nextClass_ = name;
        }
    }

    void findSectionLabel() {
        std::string line;
        for (;;) {
            // Starts on the line after the one that named the base and stops at the first public
            // or protected label, so the methods are read from the next line on.
            if (!nextLine(line)) fail("Can't find 'public :'\n", lastRead_);
            if (Contains(line, "public")) {
                if (HasWithColonAfter(line, "public")) return;
            } else if (HasWithColonAfter(line, "protected")) {
                return;
            }
        }
    }

    // Step 7.
    void readMethods() {
        // The opening brace of the class is taken as already passed, so the count starts at 1 and
        // 0 marks its end. A line with both "{" and "}" leaves the count unchanged.
        long braces = 1;
        std::string statement;
        std::size_t first = 0;
        std::string line;
        while (nextLine(line)) {
            if (IsEmptyText(line)) continue;
            if (Contains(line, "{")) ++braces;
            if (Contains(line, "}")) --braces;
            if (braces == 0) return;
            const std::size_t b = line.find_first_not_of(" \t");
            const std::size_t e = line.find_last_not_of(" \t\r\n");
            // The added blank keeps words of joined lines apart and lets a colon at the line end
            // pass the label test below.
            std::string piece = line.substr(b, e - b + 1) + " ";
            for (std::size_t at = piece.find(" :: "); at != std::string::npos; at = piece.find(" :: ", at))
                piece.replace(at, 4, "::");
            // Remembers where the statement began, since diagnostics point there and not to its
            // last line.
            if (statement.empty()) first = lastRead_;
            statement += piece;
            // A ";" completes the statement, and so does a colon with a blank behind it, as in
            // "public: ". In A::B neither colon is followed by a blank, so a scoped name does not
            // end the statement.
            bool complete = Contains(piece, ";");
            for (std::size_t at = piece.find(':'); !complete && at != std::string::npos; at = piece.find(':', at + 1))
                complete = at + 1 == piece.size() || IsBlank(piece[at + 1]) || piece[at + 1] == '\n';
            if (!complete) continue;
            const bool endClass = handleStatement(statement, first);
            statement.clear();
            if (endClass) return;
        }
    }

    [[noreturn]] void lineError(const std::string& statement, std::string_view what, std::size_t line) {
        err_ << "Line [" << statement << "]\n--> " << what << "\n";
        location(line, false);
        throw Stop{1};
    }

    // Step 8; true when the class ends.
    bool handleStatement(std::string s, std::size_t line) {
        // This macro is no method. It sets the flag for the interface itself, not when it turns up
        // in a base.
        if (Contains(s, "KVXDeclareInterface")) {
            if (classCount_ == 1) tie_.declaresInterface = true;
            return false;
        }
        if (Contains(s, "KVXNewInterfaceDeclare")) return false;
        if (HasWithColonAfter(s, "public") || HasWithColonAfter(s, "protected")) return false;
        // Nothing behind a private label is read for this class; the walk goes on with the base.
        if (HasWithColonAfter(s, "private")) return true;
        if (StartsWith(s, "enum") && s.size() > 4 && IsBlank(s[4])) return false;
        const std::size_t firstOpen = s.find('(');
        if (firstOpen == std::string::npos) lineError(s, "open parenthesis missing error", line);
        {
            // Takes the ")" whose number equals the count of "(" as the closing one. In M(int
            // (*f)(int)) there are three of each, so the third closes the list, and a further one
            // is an error.
            const std::size_t opens = static_cast<std::size_t>(std::count(s.begin(), s.end(), '('));
            std::size_t seen = 0;
            std::size_t closing = std::string::npos;
            for (std::size_t i = firstOpen + 1; i < s.size(); ++i) {
                if (s[i] == ')' && ++seen == opens) {
                    closing = i;
                    break;
                }
            }
            if (closing == std::string::npos) lineError(s, "close parenthesis missing error", line);
            if (s.find(')', closing + 1) != std::string::npos) lineError(s, "too many close parenthesis error", line);
        }
        // Cuts off the "= 0;" part. The last "=" is used because default values may bring earlier
        // ones: M(int a = 5) = 0; keeps M(int a = 5).
        const std::size_t lastEq = s.rfind('=');
        if (lastEq == std::string::npos) {
            if (StartsWith(s, currentClass_) && s.size() > currentClass_.size() &&
                (s[currentClass_.size()] == '(' || IsBlank(s[currentClass_.size()]))) {
                err_ << "Constructor [" << s << "]\n--> Not supported\n";
                err_ << "classe_courante [" << currentClass_ << "]\n";
                location(line, false);
                throw Stop{1};
            }
            lineError(s, "Can't find '='", line);
        }
        s.resize(lastEq);
        // A last "=" inside the parameter list: a default value, no pure method.
        long depth = 0;
        for (const char c : s) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
        const std::size_t close = s.rfind(')');
        if (depth != 0 || close == std::string::npos) lineError(s, "not a pure virtual method", line);
        std::size_t open = std::string::npos;
        long d = 0;
        // Goes back from the last ")" to its partner. In M(int (*f)(int)) the count drops to 0
        // only at the "(" after M, so inner brackets are not taken for the start of the list.
        for (std::size_t i = close + 1; i-- > 0;) {
            if (s[i] == ')') ++d;
            if (s[i] == '(' && --d == 0) {
                open = i;
                break;
            }
        }
        if (open == std::string::npos) lineError(s, "close parenthesis missing error", line);
        // The name.
        std::size_t nameStart;
        // An operator name may hold a blank, "*" or "&", at which the backward search for a name
        // would stop, so it is taken from the word "operator" on.
        if (const std::size_t op = s.find("operator"); op != std::string::npos && op < open) {
            nameStart = op;
        } else {
            // Goes back over blanks and then over the word, stopping at a blank, "*" or "&":
            // HRESULT *Get( gives Get. Reaching the start means that no type stands before the
            // name.
            std::size_t i = open;
            while (i > 0 && IsBlank(s[i - 1])) --i;
            while (i > 0 && !IsBlank(s[i - 1]) && s[i - 1] != '*' && s[i - 1] != '&') --i;
            if (i == 0) lineError(s, "can't locate method name", line);
            nameStart = i;
        }
        {
            const std::string dtor = "~" + interfaceName_;
            if (s.compare(nameStart, dtor.size(), dtor) == 0 && nameStart + dtor.size() < s.size()) {
                const char after = s[nameStart + dtor.size()];
                if (after == '(' || IsBlank(after)) lineError(s, "destructor not allowed", line);
            }
        }
        const std::string namePart = s.substr(nameStart, open - nameStart);
        const std::string params = s.substr(open + 1, close - open - 1);
        // The call text.
        std::string callArgs;
        if (params.find_first_not_of(" \t*&") != std::string::npos) {
            std::size_t from = 0;
            bool firstParam = true;
            for (;;) {
                // Builds the arguments for a forwarding call, one parameter per pass. Default
                // values and array bounds are cut off first, so "int a, char *b[3]" gives "a,b".
                const std::size_t comma = params.find(',', from);
                std::string p = params.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                p = p.substr(0, p.find('='));
                p = p.substr(0, p.find('['));
                const std::size_t b = p.find_first_not_of(" \t");
                const std::size_t e = p.find_last_not_of(" \t");
                // A lone void means an empty list and adds nothing.
                if (b != std::string::npos && p.substr(b, e - b + 1) == "void") break;
                if (!firstParam) callArgs += ',';
                std::size_t j = p.size();
                while (j > 0 && IsBlank(p[j - 1])) --j;
                const std::size_t wordEnd = j;
                while (j > 0 && !IsBlank(p[j - 1]) && p[j - 1] != '*' && p[j - 1] != '&') --j;
                // A name needs a type before it. For "int" the word found starts the parameter,
                // and for "int *" no word follows the star; both are refused, as the call would
                // have nothing to pass.
                const bool typeBefore = p.substr(0, j).find_first_not_of(" \t*&") != std::string::npos;
                if (wordEnd == j || !typeBefore) lineError(s, "parameter without name", line);
                callArgs += p.substr(j);
                firstParam = false;
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
        }
        const std::size_t virt = s.find("virtual");
        if (virt == std::string::npos) {
            err_ << s << " : not a virtual method\n";
            location(line, false);
            throw Stop{1};
        }
        MethodRow row;
        row.callArgs = callArgs;
        row.callText = namePart + "(" + callArgs + ")";
        {
            std::size_t i = virt + 7;
            while (i < s.size() && IsBlank(s[i])) ++i;
            // void counts as no value unless a star follows: void M gives false, void *M gives
            // true. Other types return a value.
            row.returnsValue = true;
            if (s.compare(i, 4, "void") == 0) {
                std::size_t k = i + 4;
                while (k < s.size() && IsBlank(s[k])) ++k;
                row.returnsValue = k < s.size() && s[k] == '*';
            }
        }
        // Drops anything before "virtual"; the "= 0" has already been cut off.
        row.declaration = s.substr(virt);
        if (tie_.rows.size() + 1 > kMaxRows) fail("maximum number of declaration reached\n", line, false, 5);
        {
            std::size_t i = virt + 7;
            while (i < s.size() && s[i] == ' ') ++i;
            // Everything between "virtual" and the name, stars and call convention included; empty
            // when the name follows directly.
            row.returnType = i < nameStart ? s.substr(i, nameStart - i) : std::string();
        }
        // The parameter list without default values.
        std::string list = "(";
        // Copies the list but leaves out each default value: (int a = 5, int b) becomes (int a ,
        // int b). The inner loop looks one character ahead, so the comma stays for the outer loop
        // to copy, and the closing bracket is added afterwards.
        for (std::size_t i = open + 1; i < close; ++i) {
            if (s[i] != '=') {
                list += s[i];
                continue;
            }
            long d = 0;
            while (i + 1 < close && !(d == 0 && s[i + 1] == ',')) {
                ++i;
                if (s[i] == '(') ++d;
                if (s[i] == ')') --d;
            }
        }
        list += ")";
        // The text behind the list is kept so that a const on the method survives.
        const std::string nameAndParams = namePart + list + s.substr(close + 1);
        // Uses interfaceName_ for rows from a base too, so for IFoo each head names
        // TIEIFoo##classe, whichever class declared the method.
        row.tieHead = row.returnType + " TIE" + interfaceName_ + "##classe::" + nameAndParams;
        tie_.rows.push_back(std::move(row));
        return false;
    }

    // The arguments and both streams are held by reference and must outlive the run.
    const std::vector<std::string>& args_;
    std::filesystem::path workdir_;
    std::ostream& out_;
    std::ostream& err_;

    std::string name_;
    std::string interfaceName_;
    std::string outputName_;
    std::string inputName_;
    bool controlMode_ = false;
    // 1 is private, 2 protected and 3 public; 0 means that no exposure line was read.
    int exposure_ = 0;
    TieInterface tie_;
    std::optional<OutputFile> output_;
    std::optional<OutputFile> createdFiles_;
    Input input_;
    std::vector<ClassEntry> index_;
    bool allEmpty_ = true;

    CommentFilter comments_;
    // Index of the next line to read; lastRead_ is the one handed out last and serves diagnostics.
    std::size_t cur_ = 0;
    std::size_t lastRead_ = 0;
    int classCount_ = 0;
    std::string currentClass_;
    std::string nextClass_;
};

}  // namespace

int RunTieGenerator(const std::vector<std::string>& args, const std::filesystem::path& workdir, std::ostream& out,
                    std::ostream& err) {
    // The files are looked up and written in workdir. The result is 0 for success or help, 5 for
    // too many rows and 1 for the other reported errors.
    Run run(args, workdir, out, err);
    return run.run();
}

}  // namespace tiegen
