#include "QRNUtilities.h"

namespace QRNUtilities {

std::string FormatFreeTextForProgram(std::string_view text, std::string_view separator) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (!separator.empty() && text.compare(i, separator.size(), separator) == 0) {
            out.push_back(' ');
            i += separator.size();
        } else {
            const char c = text[i++];
            out.push_back(c == '\r' || c == '\n' ? ' ' : c);
        }
    }
    return out;
}

}  // namespace QRNUtilities
