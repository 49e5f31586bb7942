// The registry, kept in files: one text file per hive ("HKCU.reg",
// "HKLM.reg") in .reg syntax, in the folder named by REGISTRY_DIR (default
// $XDG_CONFIG_HOME/registry, else ~/.config/registry):
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_CURRENT_USER\Software\TOLV\DROVANE\drg160\Launch\Settings]
//   "Post Name"="P1"
//   "Detail"=dword:00000002
//
// Every read reads the file, so another process's writes are seen at once.
// Every write takes a lock beside the file, writes a temporary file (mode
// 0600), syncs it and renames it over the hive, so a reader never sees half a
// file. Key and value names compare without regard to ASCII letter case. A
// missing value, or one of another type, reads as absent; values of types this
// layer does not write are kept as they are.
//
// Texts are stored as UTF-8; "\\" and "\"" are escaped as in .reg files, and a
// line end inside a text as "\n" or "\r", so that no value can end its line.
// Expandable texts are stored in the .reg form of their UTF-16LE bytes with the
// closing NUL, on one line: "Path"=hex(2):25,00,50,00,...,00,00.
//
// Failed writes and deletions set the last error (GetLastError of Threads.h):
// 5 when a file cannot be written, 2 for a key that is not there. The test hook
// REGISTRY_TEST_FAIL_WRITE=N fails the Nth write (one rewrite of a hive file:
// each RegSet... call or RegDeleteKey) counted from the moment the variable
// took its present value, with code 5 and the file left as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace win {

enum class Hive { CurrentUser, LocalMachine };

// The folder of the hive files ("" when neither REGISTRY_DIR, XDG_CONFIG_HOME
// nor a home folder is known) and the file of one hive.
std::string RegistryFolder();
std::string HiveFile(Hive hive);

// `key` is the path below the hive, parts separated by "\".
std::optional<std::u16string> RegGetString(Hive hive, std::u16string_view key, std::u16string_view name);
std::optional<std::uint32_t> RegGetDword(Hive hive, std::u16string_view key, std::u16string_view name);
// false when the hive file could not be written.
bool RegSetString(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string_view value);
bool RegSetDword(Hive hive, std::u16string_view key, std::u16string_view name, std::uint32_t value);
// An expandable text (REG_EXPAND_SZ); read back as stored, nothing expanded.
bool RegSetExpandString(Hive hive, std::u16string_view key, std::u16string_view name, std::u16string_view value);
std::optional<std::u16string> RegGetExpandString(Hive hive, std::u16string_view key, std::u16string_view name);

// Whether the key, or a key below it, is in the hive.
bool RegKeyExists(Hive hive, std::u16string_view key);
// Deletes the key and every key below it, in one locked rewrite. false (last
// error 2) when the hive holds none of them; the hive's root is never deleted.
bool RegDeleteKey(Hive hive, std::u16string_view key);

// The application profile of the class library: values live under
// HKEY_CURRENT_USER\Software\<registry key>\<profile name>\<section>.
// Without a registry key the profile reads its defaults and writes nothing.
void SetRegistryKey(std::u16string_view registryKey);
void SetProfileName(std::u16string_view profileName);
std::u16string ProfileKey(std::u16string_view section);  // "" without a registry key

std::u16string GetProfileString(std::u16string_view section, std::u16string_view entry,
                                std::u16string_view defaultValue = {});
// Registry integers are 32-bit unsigned; callers with signed fields cast.
std::uint32_t GetProfileInt(std::u16string_view section, std::u16string_view entry, std::uint32_t defaultValue);
bool WriteProfileString(std::u16string_view section, std::u16string_view entry, std::u16string_view value);
bool WriteProfileInt(std::u16string_view section, std::u16string_view entry, std::uint32_t value);

}  // namespace win
