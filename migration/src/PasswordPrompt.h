// The password prompt of the migration tools: the typed password is read
// without echo from the controlling terminal, and a password given on the
// command line is blanked in the process's argument list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace migration {

enum class PromptStatus { Ok, TooLong, Failed };

// Writes `prompt` on standard output and reads the password from /dev/tty
// (standard input when the process has no terminal) with echo off, up to a
// carriage return or a line feed (or the end of the input), at most
// `max_chars` characters: one more without an end gives TooLong. The
// terminal's settings are restored on every exit, a signal included. `out`
// holds the password on Ok and is wiped otherwise.
PromptStatus read_password(std::string_view prompt, std::string& out, std::size_t max_chars = 63);

// Overwrites a command-line argument in place (the -p value) so that the
// process's argument list no longer shows it.
void hide_argument(char* arg);

// Overwrites a text's bytes with zeros and empties it.
void wipe(std::string& text);

}  // namespace migration
