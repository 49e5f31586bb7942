#include "ScmListing.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace qrncheck {

namespace {

class ListingReader {
public:
    explicit ListingReader(std::string_view text) : text_(text.substr(0, text.find('\0'))) {}

    bool AtEnd() const noexcept { return pos_ >= text_.size(); }
    // The end of the text, a newline or a carriage return.
    bool AtLineEnd() const noexcept { return AtEnd() || text_[pos_] == '\n' || text_[pos_] == '\r'; }
    void SkipSeparators() noexcept {
        while (!AtEnd() && text_[pos_] == kListingSeparator) {
            ++pos_;
        }
    }
    // The field from here up to the next separator of this line, which is then
    // passed over with its run; nullopt when the line ends first.
    std::optional<std::string_view> Field() {
        std::size_t p = pos_;
        while (p < text_.size() && text_[p] != kListingSeparator) {
            if (text_[p] == '\n' || text_[p] == '\r') {
                return std::nullopt;
            }
            ++p;
        }
        if (p >= text_.size()) {
            return std::nullopt;
        }
        const std::string_view field = text_.substr(pos_, p - pos_);
        pos_ = p;
        SkipSeparators();
        return field;
    }
    // One character and its run of separators; nullopt at the line's end.
    std::optional<char> Flag() {
        if (AtLineEnd()) {
            return std::nullopt;
        }
        const char c = text_[pos_++];
        SkipSeparators();
        return c;
    }
    // A decimal number ([-]digits, in 64 bits) ending at a separator, or also
    // at the line's end when `last`; the separators after it are passed over.
    std::optional<std::int64_t> Number(bool last) {
        if (AtLineEnd()) {
            return std::nullopt;
        }
        std::size_t p = pos_;
        const bool negative = text_[p] == '-';
        if (negative) {
            ++p;
        }
        const std::size_t digits = p;
        std::uint64_t value = 0;
        constexpr std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX);
        while (p < text_.size() && text_[p] >= '0' && text_[p] <= '9') {
            const auto digit = static_cast<std::uint64_t>(text_[p] - '0');
            if (value > (limit - digit) / 10) {
                return std::nullopt;
            }
            value = value * 10 + digit;
            ++p;
        }
        if (p == digits) {
            return std::nullopt;
        }
        const bool at_separator = p < text_.size() && text_[p] == kListingSeparator;
        const bool at_line_end = p >= text_.size() || text_[p] == '\n' || text_[p] == '\r';
        if (!at_separator && !(last && at_line_end)) {
            return std::nullopt;
        }
        pos_ = p;
        SkipSeparators();
        const auto signed_value = static_cast<std::int64_t>(value);
        return negative ? -signed_value : signed_value;
    }
    bool PeekIs(char c) const noexcept { return !AtEnd() && text_[pos_] == c; }
    // Passes over the rest of the line and its newline; false when the text
    // ends first.
    bool NextLine() noexcept {
        const auto newline = text_.find('\n', pos_);
        if (newline == std::string_view::npos) {
            pos_ = text_.size();
            return false;
        }
        pos_ = newline + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// One line into `record`; false when the line is malformed or not ended.
bool ReadLine(ListingReader& reader, const CheckString& prefix, ScmEntry& record) {
    const auto name = reader.Field();
    if (!name) {
        return false;
    }
    const auto path = reader.Field();
    if (!path) {
        return false;
    }
    record.name = CheckString::FromBytes(*name);
    record.path = prefix.Concat(*path);
    if (reader.PeekIs('1')) {
        record.isDirectory = true;
        return reader.NextLine();
    }
    char flags[5] = {};  // fields 3 to 7
    for (char& flag : flags) {
        const auto c = reader.Flag();
        if (!c) {
            return false;
        }
        flag = *c;
    }
    record.noLineCheck = flags[1] == '0';
    record.scmWritable = flags[2] == '1';
    record.scmWritable2 = flags[3] == '1';
    record.flag7 = flags[4] == '1';
    if (!reader.Field()) {  // field 8
        return false;
    }
    const auto size = reader.Number(false);
    if (!size) {
        return false;
    }
    const auto time = reader.Number(true);
    if (!time) {
        return false;
    }
    record.size = *size;
    record.time = *time;
    return reader.NextLine();
}

}  // namespace

int ParseListing(std::string_view text, const CheckString& imageDir, ScmTable& table) {
    ListingReader reader(text);
    table.Reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    const CheckString prefix = imageDir.Concat("/");
    // Lines are read a few at a time, and the index entries of their paths
    // asked for before the records go in: a large listing's index is far
    // larger than the cache, and its entries are met in no order.
    constexpr int kBatch = 16;
    ScmEntry batch[kBatch];
    std::size_t hashes[kBatch];
    int kept = 0;
    for (bool more = true; more;) {
        int n = 0;
        while (n < kBatch) {
            if (reader.AtEnd()) {
                more = false;
                break;
            }
            ScmEntry& record = batch[n];
            record = ScmEntry();
            if (!ReadLine(reader, prefix, record)) {
                more = false;
                break;
            }
            hashes[n] = ScmTable::IndexHash(record.path);
            table.Prefetch(hashes[n]);
            ++n;
        }
        for (int i = 0; i < n; ++i) {
            table.Insert(batch[i], hashes[i]);
        }
        kept += n;
    }
    return kept;
}

int ListWorkspace(ScmTable& table, const CheckString& target, const CheckString& imageDir) {
    // An interrupt while the file or the command exists ends the command and
    // removes the file before it ends the program (the hold goes last).
    const InterruptHold hold;
    CheckFileEntry* listing = TemporaryFile();
    if (listing == nullptr) {
        return -1;
    }
    // Once made, the temporary file goes on every way out, a failed
    // allocation included.
    struct Remover {
        const CheckEntry* file;
        ~Remover() {
            if (file != nullptr) {
                ::unlink(file->Path().CStr());
            }
        }
    } remover{listing};

    std::vector<std::string> argv = {"QRNCMCommand", "qrn_ls_out", "-program", "-all", "-sep",
                                     std::string(1, kListingSeparator)};
    if (!target.Empty()) {
        argv.emplace_back(target.View());
    }
    argv.emplace_back("-out");
    argv.emplace_back(listing->Path().View());
    const std::string display = std::string("QRNCMCommand qrn_ls_out -program -all -sep \"") + kListingSeparator +
                                "\" " + std::string(target.View()) + " -out \"" +
                                std::string(listing->Path().View()) + "\"";
    if (RunCommand(argv, display) != 0) {
        return -1;
    }
    const auto content = Content(*listing);
    if (!content) {
        return -1;
    }
    ParseListing(*content, imageDir, table);
    remover.file = nullptr;
    if (Remove(*listing) != 0) {
        ClearError();
    }
    return 0;
}

ScmEntry* FindEntry(ScmTable& table, const CheckString& path) { return table.Find(path); }

ScmEntry* FindEntry(ScmTable& table, const CheckString& path, std::size_t hash) { return table.Find(path, hash); }

}  // namespace qrncheck
