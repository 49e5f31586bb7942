// The two post entry kinds: CPostData (kind 0) and CRevPostData (kind 2, a
// revised post that also carries custom code and register tables). Both hold
// the whole common-area image of a post; this adds the reading and writing
// of a post entry section by section, the applicability of an area for the
// post's machine and the dedicated post import's reader.
#pragma once

#include "CommonData.h"
#include "PostDatabase.h"

#include <cstdio>
#include <memory>

// GDESC words the machine rules read (byte offsets in GDESC).
namespace gdesc {
inline constexpr std::int32_t kMachineKind = 208;   // K
inline constexpr std::int32_t kWordA = 224;
inline constexpr std::int32_t kWordB = 228;
inline constexpr std::int32_t kWordC = 232;
inline constexpr std::int32_t kReducedPost = 236;   // revised posts only
inline constexpr std::int32_t kWordD = 288;
}  // namespace gdesc

// The tape extension a post demands: 8 characters at this image offset.
inline constexpr std::int32_t kTapeExtensionOffset = 11820;
inline constexpr std::int32_t kTapeExtensionLength = 8;

// Message shown when a load cannot bring the entry's release to this one.
inline constexpr std::int32_t kMsgCannotUpgrade = 204001620;

// The part both post kinds share.
class PostEntry : private PostImageStorage, public CPostCommonData {
public:
    int ReadEntry(std::int32_t firstBlock, const char* name, const char* release, const char* version,
                  const std::uint8_t* storedSignature, int upgrade, int conversion, CPostDatabase& db) override;
    int WriteEntry(std::uint8_t* signature, const char* name, const char* release, const char* version,
                   const char* date, const char* time, std::int32_t& firstBlock, std::int32_t& lastBlock,
                   std::int32_t machineNumber, std::int32_t secondWord, CPostDatabase& db) override;
    int IsAreaUsed(std::int32_t n) override;
    std::int32_t NextUsedArea(std::int32_t n) override;

    // A GDESC word in the machine's order (0 when GDESC is missing).
    std::int32_t GdescWord(std::int32_t offset) const;

protected:
    PostEntry(bool revised, const PostEntry* source);
    bool Revised() const noexcept { return m_revised; }

private:
    bool m_revised;
};

class CPostData : public PostEntry {
public:
    CPostData() : PostEntry(false, nullptr) {}
    explicit CPostData(const CPostData& source) : PostEntry(false, &source) {}
    std::int32_t EntryKind() const override { return kEntryPost; }

    // Reads the next post of a dedicated post file into this object, from
    // `position` (0: the first post); `position` becomes the next post's place
    // and `morePosts` tells whether one follows. Problems go into `error`. 1
    // when a post was read.
    int ReadDedicatedPost(const CWideString& fileName, VersionInfo& info, int& morePosts, std::int64_t& position,
                          CWideString& error);
};

class CRevPostData : public PostEntry {
public:
    CRevPostData() : PostEntry(true, nullptr) {}
    explicit CRevPostData(const CRevPostData& source) : PostEntry(true, &source) {}
    std::int32_t EntryKind() const override { return kEntryRevPost; }
    int IsUndefined() const override;
    int IsAreaUsed(std::int32_t n) override;
};

// The entry objects of every kind, as EntryFactory makes them.
std::unique_ptr<CData> MakeStandardEntry(std::int32_t kind);

// The tape extension of a loaded post: the 8 characters at image offset 11820,
// trailing blanks removed; empty for an entry whose image is shorter than
// 11828 bytes.
CWideString PostTapeExtension(const CData& entry);
// The tape extension the post `postName` (NAME, NAME.REL or a full name) of
// the database file demands: the database is opened with its messages off,
// the post's version loaded (as the kind the directory gives) and its
// extension read. Empty on any failure.
CWideString LoadPostTapeExtension(const CWideString& databaseFile, const CWideString& postName);
