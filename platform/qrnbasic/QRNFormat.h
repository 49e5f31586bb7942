// printf-style formatting into a string of whatever length the text needs.
#pragma once

#include <cstdarg>
#include <string>

std::string qrn_vformat(const char* format, va_list ap);
std::string qrn_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a text whole on the standard error stream (trace lines and error
// reports of concurrent threads never mix within a line) and flushes it.
void qrn_write_stderr(const std::string& text);
