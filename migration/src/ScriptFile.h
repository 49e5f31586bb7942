// The file a script sink writes: created under a temporary name beside the
// script's name (O_EXCL|O_NOFOLLOW), every write, flush and close checked,
// synced and renamed over the name when closed. Anything but a regular file
// at the name (a link, a device, a FIFO, a folder) is refused; an existing
// file keeps its mode.
//
// A failure writes its message to standard error and ends the program with
// the exit code given at construction:
//   "Impossible to open file \"NAME\" (in write mode)\n"
//   "Impossible to write file \"NAME\" : REASON\n"
// and leaves the old file at the name as it was.
//
// A file still open when the program ends (by exit, also after a failure
// elsewhere) is closed then and renamed into place.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace migration {

class ScriptFile {
public:
    ScriptFile(std::string name, int exit_code);
    ~ScriptFile();  // closes (see Close)
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

    void Write(std::string_view text);
    void Flush();
    // Flushes, syncs, closes and renames into place; the folder is synced.
    void Close();
    // Drops what was written: the temporary file goes, the name is left as
    // it was (a script that a later option replaced is never written).
    void Abandon() noexcept;
    bool IsOpen() const noexcept { return file_ != nullptr; }
    const std::string& Name() const noexcept { return name_; }

    // Closes every file still open (run at the program's end); a failure
    // ends the program at once with that file's code.
    static void CloseAll() noexcept;

private:
    [[noreturn]] void Fail(int error);
    bool Finish(int& error);

    std::string name_;
    std::string temp_;
    int exit_code_;
    std::FILE* file_ = nullptr;
    // The files open in the process, for CloseAll.
    ScriptFile* prev_ = nullptr;
    ScriptFile* next_ = nullptr;
};

}  // namespace migration
