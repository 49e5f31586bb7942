/*
 * Classifies what stands at a path and rewrites separators purely as text, without looking at the
 * disk.
 */
#include "QRNFileUtilities.h"

#include <sys/stat.h>

namespace QRNFileUtilities {

Element ElementType(const std::string& path) {
    Element e;
    struct stat st {};
    // Any lstat failure, a denied directory included, reads the same as nothing there.
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return e;
    e.exists = true;
    e.is_directory = S_ISDIR(st.st_mode);
    return e;
}

std::string ReplaceSeparators(std::string_view path, std::string_view separator) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' || c == '\\')
            out += separator;
        else
            out += c;
    }
    return out;
}

}  // namespace QRNFileUtilities
