// Small text helpers of the product's base library.
#pragma once

#include <string>
#include <string_view>

namespace QRNUtilities {

// A free text made safe for a program that reads fields separated by
// `separator` on one line: each occurrence of the separator, and each carriage
// return or line feed, becomes one blank. An empty separator leaves only the
// line ends to replace.
std::string FormatFreeTextForProgram(std::string_view text, std::string_view separator);

// Makes the terminal the global display (QRNErrorObject.h): messages on the
// standard output, errors on the standard error stream, each written whole.
void MakeAndSetAsGlobalDisplayToTerm();

}  // namespace QRNUtilities
