/*
 * Makes shells by opening a shared library at run time and calling its C entry point. Registering
 * stores just a factory function; when that runs, it works out the path beside the program and
 * passes it on to be opened. Entry points found are kept in a map by path, shared by the whole
 * process under a mutex, so a later call goes straight to making its shell.
 */
#include "FltkShellLibrary.h"

#include <dlfcn.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace ui::fltk {

namespace {

using CreateShell = Shell* (*)(const char* argument, std::size_t size, std::string* error);

void SetError(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// dlerror hands out the latest message and clears it, so this must run before any further loader
// call, such as the dlclose below.
std::string LoaderMessage() {
    const char* why = dlerror();
    return why ? why : "no reason given";
}

std::unique_ptr<Shell> MakeShellBesideProgram(std::string_view argument, std::string* error) {
    return MakeShellFromLibrary(FltkShellLibraryPath(), argument, error);
}

}  // namespace

std::string FltkShellLibraryPath() {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return kFltkShellLibrary;  // no folder to look in: the loader's own search
    return (program.parent_path() / kFltkShellLibrary).string();
}

std::unique_ptr<Shell> MakeShellFromLibrary(const std::string& path, std::string_view argument, std::string* error) {
    // A library once opened stays: the shells it made run its code, and
    // opening it again costs nothing. A failed open is tried again the next
    // time (the reason is the loader's).
    static std::mutex lock;
    static std::map<std::string, CreateShell> opened;
    CreateShell create = nullptr;
    {
        std::lock_guard hold(lock);
        if (auto it = opened.find(path); it != opened.end()) {
            create = it->second;
        } else {
            // RTLD_NOW resolves the library's functions here, so one the program does not export
            // fails with a reason instead of at its first call.
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                SetError(error, "cannot open the window shell library \"" + path + "\": " + LoaderMessage());
                return nullptr;
            }
            create = reinterpret_cast<CreateShell>(dlsym(handle, UI_FLTK_SHELL_ENTRY));
            if (!create) {
                SetError(error, "the window shell library \"" + path + "\" has no entry " UI_FLTK_SHELL_ENTRY ": " +
                                    LoaderMessage());
                dlclose(handle);
                return nullptr;
            }
            opened.emplace(path, create);
        }
    }
    std::string why;
    // Runs after the lock is released; the raw pointer's ownership passes to the caller.
    std::unique_ptr<Shell> shell(create(argument.data(), argument.size(), &why));
    if (!shell) SetError(error, why.empty() ? "the window shell library \"" + path + "\" made no shell" : why);
    return shell;
}

void RegisterFltkShellLibrary() {
    if (!IsShellRegistered("fltk")) RegisterShell("fltk", MakeShellBesideProgram);
}

}  // namespace ui::fltk
