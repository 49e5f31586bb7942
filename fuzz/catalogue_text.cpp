// The text form of the message and resource catalogues (.msg, .rsc): the
// entries read from a file must be what the same text gives as a stream,
// written back in the catalogue form they must read as the same entries,
// and the file-server family's catalogue look-up must find each of them.
#include "Catalogue.h"
#include "CatalogueFile.h"
#include "FuzzSupport.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The catalogue form of the entries: "KEY text", every further line of the
// text on a continuation line behind "|".
std::string Write(const base::CatalogueTexts& texts) {
    std::string out;
    for (const auto& [key, text] : texts) {
        out += key;
        std::size_t start = 0;
        bool first = true;
        while (true) {
            const std::size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            out += first ? " " : "\n |";
            out += line;
            first = false;
            if (end == std::string::npos) break;
            start = end + 1;
        }
        out += "\n\n";
    }
    return out;
}

bool IsKey(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz_support::WriteInput("FUZZ.msg", data, size);
    const auto fromFile = base::read_catalogue_file(path);
    if (!fromFile) std::abort();
    std::istringstream stream{std::string(fuzz_support::Bytes(data, size))};
    const base::CatalogueTexts texts = base::parse_catalogue(stream);
    if (*fromFile != texts) std::abort();

    for (const auto& [key, text] : texts) {
        if (!IsKey(key)) std::abort();
        // No text line ends in a blank or a carriage return; the first never
        // starts with a blank.
        if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) std::abort();
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r'))
                std::abort();
            start = end + 1;
        }
        (void)base::catalogue_fill(text, {"first", "", "third"});
        (void)base::catalogue_fill(text, {}, false);
    }
    std::istringstream again(Write(texts));
    if (base::parse_catalogue(again) != texts) std::abort();

    // The file-server family's look-up (its folder set first; the cache is
    // cleared with it).
    catalogue_set_dir(fuzz_support::Dir().str());
    std::size_t looked = 0;
    for (const auto& [key, text] : texts) {
        if (++looked > 32) break;
        const auto found = catalogue_text("FUZZ", key);
        // Keys with '.' are the framework's; the family's look-up finds
        // them too, from the same reading.
        if (!found || *found != text) std::abort();
        (void)catalogue_format("FUZZ", key, {"p1", "p2"});
    }
    (void)catalogue_format("FUZZ", "NO_SUCH_KEY_HERE", {"p"});
    catalogue_set_dir("");
    return 0;
}
