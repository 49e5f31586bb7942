// The end of a program whose product or report is its standard output: a
// listing cut short by a full disk, a closed descriptor or a broken pipe must
// not end as a success.
//
// A program calls finish_standard_output once, as it returns from main. It
// flushes std::cout and stdout and closes a duplicate of descriptor 1, which
// makes the file system report a write it deferred (a file on NFS), while
// descriptor 1 itself stays open for what runs after main. Any failure seen
// there or earlier (the error flag of stdout or std::cout) is told on the
// standard error as "<lead>cannot write the standard output: <cause>".
//
// A program that links this also gets, before main, a stand-in for each of
// descriptors 0, 1 and 2 that it was started without (`>&-`): /dev/null
// opened the other way round, so a read or write there fails with EBADF as on
// the closed descriptor, while no file the program opens takes its number and
// receives what was meant for the standard output.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Flushes as described above: the cause of the first failure found, or an
// empty text when everything written reached the standard output.
std::string standard_output_failure();

// `code` when the standard output took everything; otherwise the message
// above is written and the result is `code` when it already reports a
// failure, else `failure`.
int finish_standard_output(int code, int failure, std::string_view lead = {});

}  // namespace base
