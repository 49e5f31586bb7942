// Dedicated post files (".dp"): one or more posts in the unformatted
// sequential record form, read into post objects and saved as new versions.
#include "BinaryRecords.h"
#include "Messages.h"
#include "PostData.h"
#include "PostDatabase.h"

#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The most a word count of the file may ask for (bytes).
constexpr std::int64_t kMostRecordBytes = std::int64_t{16} << 20;

// The argument is pushed first because the format call has no parameter for it and takes only the
// message number.
CWideString Formatted(std::int32_t number, const CWideString& argument) {
    PushMessageArg("s", 0, 0.0, argument);
    CWideString text;
    std::int32_t length = 0;
    FormatMessageText(number, CWideString(), text, length, 0);
    return text;
}

// A raw 4-byte count in the machine's order.
bool ReadCount(std::FILE* f, std::int32_t& value) {
    // The count is read without the lead and trailing bytes that frame a record, so it must not go
    // through ReadRecord; a short read fails and leaves value alone.
    std::uint8_t w[4];
    if (std::fread(w, 1, 4, f) != 4) return false;
    std::memcpy(&value, w, 4);
    return true;
}

// A section name record: 6 bytes, or 8 where no 6-byte record stands.
bool ReadSectionName(std::FILE* f, std::string& name) {
    // The position is kept because the 6-byte attempt may consume bytes before it fails, and the
    // 8-byte attempt has to start at the same place.
    const long at = std::ftell(f);
    char buf[8] = {};
    if (at >= 0 && ReadRecord(f, buf, 6)) {
        name.assign(buf, 6);
        return true;
    }
    if (at < 0 || std::fseek(f, at, SEEK_SET) != 0) return false;
    std::clearerr(f);
    if (!ReadRecord(f, buf, 8)) return false;
    name.assign(buf, 8);
    return true;
}

// Passes over one record of `length` bytes, checking its framing as
// ReadRecord does, without keeping its bytes.
bool SkipRecord(std::FILE* f, std::int64_t length) {
    std::uint8_t segment[128];
    std::int64_t remaining = length;
    bool continued = false;
    while (remaining > 0) {
        const int lead = std::fgetc(f);
        if (lead == EOF) return false;
        std::int64_t count;
        // A lead of 129 stands for 128 bytes with more to follow, and the last segment's lead is
        // its own size. A 300-byte record passes as segments led by 129, 129 and 44, each lead
        // repeated after its data.
        if (lead == 129) {
            count = 128;
            continued = true;
        } else {
            if (lead != remaining) return false;
            count = lead;
            continued = false;
        }
        if (count > remaining || std::fread(segment, 1, static_cast<std::size_t>(count), f) != static_cast<std::size_t>(count) ||
            std::fgetc(f) != lead)
            return false;
        remaining -= count;
    }
    // A record may not end on a segment that promises more: a length of 128 needs the lead 128,
    // and 129 fails here. A length of zero reads nothing and succeeds.
    return !continued;
}

// Walks the macro records from a first count: adds up their words (at most
// kMostRecordBytes in all) and passes over them and their counts.
bool MacroWords(std::FILE* f, std::int32_t first, std::int64_t& total) {
    total = 0;
    // Counts and records alternate until a count of zero or less. Counts 100, 50, 0 give a total
    // of 150 words; the limit is tested before each skip.
    for (std::int64_t c = first; c > 0;) {
        total += c;
        if (4 * total > kMostRecordBytes || !SkipRecord(f, 4 * c)) return false;
        std::int32_t next = 0;
        if (!ReadCount(f, next)) return false;
        c = next;
    }
    return true;
}

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == 0)) s.pop_back();
    return s;
}

}  // namespace

// Reads the one post that starts at position, where 0 means the start of the file, and reopens the
// file on each call. On return, position is where the next post starts, or 0 if none follows. A
// result of 1 can still come with a text in error, so callers must look at both.
int CPostData::ReadDedicatedPost(const CWideString& fileName, VersionInfo& info, int& morePosts,
                                 std::int64_t& position, CWideString& error) {
    morePosts = 0;
    if (!IsDedicatedPostFile(fileName)) {
        error = Formatted(204000431, fileName);
        return 0;
    }
    RecordFile file = OpenRecordFile(fileName.View());
    if (!file) {
        error = Formatted(204000431, fileName);
        return 0;
    }
    std::FILE* f = file.get();
    if (position != 0 && (position < 0 || std::fseek(f, static_cast<long>(position), SEEK_SET) != 0)) return 0;

    char nameRecord[15];
    if (!ReadRecord(f, nameRecord, 15)) return 0;
    const CWideString full(nameRecord, 15);
    CWideString post = full;
    // The name is cut at the first dot and its last two characters become the number: "MILL07"
    // before the dot gives "MILL" and 7. Names under three characters stay whole, with number 1.
    if (const std::int32_t dot = post.Find('.'); dot >= 0) post = post.Left(dot);
    post.TrimRight();
    std::int32_t number = 1;
    if (post.GetLength() < 3) {
        m_postName = post;
    } else {
        number = 0;
        TextToNumber(number, post.Right(2));
        m_postName = post.Left(post.GetLength() - 2);
    }
    m_postNumber = number;

    char date[11], time[12];
    if (!ReadRecord(f, date, 11) || !ReadRecord(f, time, 12)) return 0;
    m_dateTime = CWideString(date, 11);
    m_dateTime += CWideString(time, 12);
    info.version = number;
    info.date = CWideString(date, 11);
    info.time = CWideString(time, 12);

    float releaseReal = 0;
    if (!ReadRecord(f, &releaseReal, 4)) return 0;
    const double magnitude = std::fabs(static_cast<double>(releaseReal)) * 10.0;
    // Infinite, NaN or huge values become 0 before the cast, which would be undefined for values
    // outside the integer's range; the next test then refuses them. A stored 10.3 gives 103.
    const std::int64_t z = std::isfinite(magnitude) && magnitude < 1e9 ? static_cast<std::int64_t>(magnitude) : 0;
    if (z <= 102) {
        error = Formatted(204000470, CWideString(">= 10.3"));
        return 0;
    }
    char name[8], release[3], version[2];
    if (!CPostDatabase::ParseFullName(full, name, release, version)) return 0;
    CWideString fullName = full;
    fullName.TrimRight();
    // For 103 the release and version parts are rebuilt from the parsed number, blank-padded to
    // two characters, so 7 becomes " 7". Only two bytes are copied, as the fields hold no
    // terminator.
    if (z == 103) {
        char text[8];
        std::snprintf(text, sizeof text, "%2d", static_cast<int>(number % 100));
        std::memcpy(release, "103", 3);
        std::memcpy(version, text, 2);
        fullName = CPostDatabase::BuildFullName(name, release, version).Left(15);
    }
    info.fullName = fullName;

    char machine[25], description[24];
    if (!ReadRecord(f, machine, 25) || !ReadRecord(f, description, 24)) return 0;
    FixedFieldToWide(m_machineDescriptor, machine, 25);
    FixedFieldToWide(m_description, description, 24);
    info.machine = m_machineDescriptor;
    info.description = m_description;

    // These defaults stand when z is below 104, since such posts have no coded word to split.
    std::int32_t machineNumber = -1, second = 0, third = 0;
    if (z >= 104) {
        std::int32_t coded = 0;
        if (!ReadRecord(f, &coded, 4)) return 0;
        SplitFlaggedNumber(coded, second, third, machineNumber);
    }
    m_machineNumber = info.machineNumber = machineNumber;
    m_secondWord = info.secondWord = second;
    m_thirdWord = info.thirdWord = third;
    SetDedicatedAreaFlags(third);

    std::string section;
    if (!ReadSectionName(f, section)) return 0;
    int result = 1;
    // Each section is a name record, a raw word count and its data; a name starting with '%' ends
    // the post.
    while (!section.empty() && section[0] != '%') {
        std::int32_t w = 0;
        if (!ReadCount(f, w)) {
            result = 0;
            break;
        }
        if (section.compare(0, 6, "MACRO ") == 0) {
            // The macro is read in two passes: the first adds up the words so the buffer can be
            // reserved once, then the file goes back to just after the first count. With counts
            // 100, 50, 0 the buffer gets 600 bytes and the records land at offsets 0 and 400.
            const long start = std::ftell(f);
            std::int64_t total = 0;
            if (start < 0 || !MacroWords(f, w, total) ||
                !ReserveMacroBuffer(4 * total) || !SetMacroLength(4 * total) ||
                std::fseek(f, start, SEEK_SET) != 0) {
                result = 0;
                break;
            }
            std::int64_t at = 0;
            bool ok = true;
            for (std::int64_t c = w; c > 0;) {
                // The second pass checks each record against the reserved size again, so a write
                // cannot run past the total measured before.
                if (at + 4 * c > 4 * total ||
                    !ReadRecord(f, GetMacroBuffer() + at, static_cast<std::int32_t>(4 * c))) {
                    ok = false;
                    break;
                }
                at += 4 * c;
                std::int32_t next = 0;
                if (!ReadCount(f, next)) {
                    ok = false;
                    break;
                }
                c = next;
            }
            if (!ok) {
                result = 0;
                break;
            }
        } else {
            const std::string areaName = TrimRight(section);
            AreaRecord* area = FindAreaByName(CWideString(areaName.c_str()));
            // The sections end here but result stays 1, so the caller shows the message and
            // carries on with what was read so far.
            if (!area || area->flags < 0 || !area->address) {
                error = Formatted(204001250, CWideString(areaName.c_str()));
                break;
            }
            const std::int64_t bytes = 4 * std::int64_t{w};
            if (w < 0 || bytes > kMostRecordBytes) {
                result = 0;
                break;
            }
            // An area of 400 bytes refuses 120 words, which need 480. A shorter record fills only
            // the front of the area, and a count of zero has no record to read.
            if (bytes > area->bytes) {
                // Refused: the record is consumed, the area keeps its values.
                error = CWideString(areaName.c_str());
                error += " common not large enough to hold import data";
                error += "\n";
                if (!SkipRecord(f, bytes)) {
                    result = 0;
                    break;
                }
            } else if (bytes > 0 && !ReadRecord(f, area->address, static_cast<std::int32_t>(bytes))) {
                result = 0;
                break;
            }
        }
        // Running out of names after a complete section is no failure; result is kept.
        if (!ReadSectionName(f, section)) break;
    }

    // The position is taken before the trial read below, which only tests whether another 15-byte
    // name record follows. Without one, position returns to 0 and the caller's loop ends.
    const long here = std::ftell(f);
    position = here > 0 ? here : 0;
    char next[15];
    if (!ReadRecord(f, next, 15)) position = 0;
    morePosts = position != 0 ? 1 : 0;
    CloseRecordFile(file);
    return result;
}

// Imports the posts one at a time, with position carrying the place in the file from one read to
// the next. Each post is saved before the next is read, and a later failure does not undo earlier
// saves.
int CPostDatabase::ImportDedicatedPostFile(const CWideString& fileName) {
    int result = 1;
    std::int64_t position = 0;
    int more = 1;
    while (more) {
        // A fresh object per post: no area of one post reaches the next.
        std::unique_ptr<CPostData> post;
        try {
            post = std::make_unique<CPostData>();
        } catch (const std::bad_alloc&) {
            return 0;
        }
        VersionInfo info;
        CWideString error;
        if (!post->ReadDedicatedPost(fileName, info, more, position, error)) {
            if (!error.IsEmpty() && m_messages) ShowErrorText(error);
            result = 0;
            break;
        }
        if (!error.IsEmpty() && m_messages) ShowErrorText(error);
        CWideString entryName = info.fullName;
        // Whatever follows a semicolon is dropped from the name before saving, so "ABC;5" is saved
        // under "ABC".
        if (const std::int32_t semi = entryName.Find(';'); semi >= 0) entryName = entryName.Left(semi);
        // A post whose machine kind was never filled in is passed over without making the import
        // fail. The continue is sound because more and position were already updated by the read.
        if (static_cast<std::uint32_t>(post->GdescWord(gdesc::kMachineKind)) == kUndefinedWord) {
            Show(209000810);
            continue;
        }
        // SaveEntry receives a separate copy, so the messages below name the entry as it was read.
        CWideString saved = entryName;
        if (!SaveEntry(saved, *post, info.machineNumber, info.secondWord, info.thirdWord, 1)) {
            Show(204001232, entryName);
            result = 0;
            break;
        }
        Show(204000700, entryName);
        Show(204001320);
    }
    return result;
}
