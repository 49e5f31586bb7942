// CPostCommonData: the common base of the two post kinds. It registers the
// 62 named areas of a post over the image the derived object owns, resets
// them, carries the code and register tables of the CODETBL and REGISTBL
// sections (and the custom ones of a revised post), the semantic tables, and
// the 512 texts of the SYMBOL area (kept here, outside the image; their 24-byte
// slots in the image are reserved and never stored).
#pragma once

#include "AreaRegistry.h"
#include "EntryData.h"
#include "SemanticTables.h"

#include <array>
#include <list>
#include <memory>
#include <vector>

class CPostDatabase;

// The image block of a post. A post class inherits this before
// CPostCommonData so that the block exists when the base is built:
//   class CPostData : private PostImageStorage, public CPostCommonData
struct PostImageStorage {
    std::unique_ptr<std::uint8_t[]> imageBlock = std::make_unique<std::uint8_t[]>(kPostImageSize);
};

// A table section's contents: entry count and the raw bytes.
struct SectionTable {
    std::int32_t count = 0;
    std::vector<std::uint8_t> bytes;
    bool Present() const noexcept { return !bytes.empty() || count != 0; }
    void Clear() {
        count = 0;
        bytes.clear();
    }
};

class CPostCommonData : public CData {
public:
    // `image` is the derived object's block of kPostImageSize bytes. Builds
    // the semantic tables and the area registry; a new post has every area
    // reset, a copy takes the source's names, texts, areas and buffers (its
    // sub-revision text stays empty).
    CPostCommonData(std::uint8_t* image, const CPostCommonData* source);
    ~CPostCommonData() override;

    // Posts of this program are of sub-revision 420.
    std::int32_t GetSubRevision() const override { return 420; }
    // Byte-order conversion of the areas with the current rule set, and with
    // the rule sets of older layouts for the upgrades.
    void SwapByteOrder() override;
    virtual void SwapByteOrderRev301();
    virtual void SwapByteOrderRev345();
    virtual void SwapDialogRecords();
    void SwapByteOrderRev249();
    void SwapByteOrderOld();
    // 1 when the machine-kind word of GDESC holds the undefined word.
    int IsUndefined() const override;
    int ReadComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& database) override;
    // The next used major-word area after position n (a post class's rule).
    virtual std::int32_t NextUsedArea(std::int32_t n) = 0;

    // --- the release upgrade chain (ReleaseUpgrade.cpp) -------------------------
    // Brings data of an older release or sub-revision step by step to release
    // 160, sub-revision 420, converting the byte order once with the rule set
    // of the layout at that point. 1 when a step ran, else 0.
    int Upgrade(int conversion, std::int32_t dataRelease, std::int32_t targetRelease,
                std::int32_t& subRevision) override;
    virtual void UpgradeTo130(int conversion);
    virtual void UpgradeTo150(int conversion);
    virtual void UpgradeToSubRevision345(int conversion);
    virtual void UpgradeToSubRevision413(int conversion);
    virtual void UpgradeToSubRevision420(int conversion);
    void UpgradeTo105(int conversion);
    void UpgradeTo106(int conversion);
    void UpgradeTo110(int conversion);
    void UpgradeTo111(int conversion);
    void UpgradeTo120(int conversion);
    void ReplicateAreas();
    void UpgradeTo140(int conversion);
    void UpgradeToSubRevision249(int conversion);
    void UpgradeToSubRevision301(int conversion);
    // Converts the areas when the data's letter is not the machine's.
    void ConvertOrderWith(void (CPostCommonData::*swap)());
    static void SplitCodeWord(std::int32_t w, std::int32_t& p0, std::int32_t& p1, std::int32_t& p2,
                              std::int32_t& p3);
    static std::int32_t JoinCodeWord(std::int32_t p0, std::int32_t p1, std::int32_t p2, std::int32_t p3);

    std::int32_t MajorWordAreas() const noexcept { return m_majorWordAreas; }
    std::int32_t AreasBeforeText() const noexcept { return m_areasBeforeText; }

    // Resets the first 59 areas and TEXT, the macro entries, the REGIS and
    // TEDIT tables and the dialog records. VWORK and SYMBOL keep theirs.
    void ResetAllAreas();
    void ResetRegisTables();
    void ResetTeditTables();
    // Stores `on` as the third entry word; not 0: ten areas get flag word 0
    // and TMARK's first word -1; 0: they get their registry flag words back.
    void SetDedicatedAreaFlags(std::int32_t on);
    // For release-150 data of sub-revisions 301..403: finds a REGIS text
    // region stored in the wrong byte order and converts it (see the .cpp).
    void CheckRegisTextOrder(int conversion, std::int32_t release, std::int32_t targetRelease,
                             std::int32_t subRevision);

    // --- the SYMBOL texts -------------------------------------------------------
    CWideString& SymbolText(int i) { return m_symbolTexts[static_cast<std::size_t>(i)]; }
    const CWideString& SymbolText(int i) const { return m_symbolTexts[static_cast<std::size_t>(i)]; }

    // --- table sections ---------------------------------------------------------
    SectionTable& CodeTable() noexcept { return m_codeTable; }
    SectionTable& RegisterTable() noexcept { return m_registerTable; }
    SectionTable& CustomCodeTable() noexcept { return m_customCodeTable; }
    SectionTable& CustomRegisterTable() noexcept { return m_customRegisterTable; }
    const SectionTable& CodeTable() const noexcept { return m_codeTable; }
    const SectionTable& RegisterTable() const noexcept { return m_registerTable; }
    const SectionTable& CustomCodeTable() const noexcept { return m_customCodeTable; }
    const SectionTable& CustomRegisterTable() const noexcept { return m_customRegisterTable; }

    const CodeSemanticTable& CodeSemantics() const noexcept { return m_semantics->codes; }
    const RegisterSemanticTable& RegisterSemantics() const noexcept { return m_semantics->registers; }

    // The four record lists: nothing here adds to them; a copy duplicates the
    // first two, and ClearCodeRecordLists empties all four.
    using RecordList = std::list<std::vector<std::uint8_t>>;
    RecordList& RecordListAt(int i) { return m_recordLists[static_cast<std::size_t>(i)]; }
    void ClearCodeRecordLists();

    // The area at a registered place, by number (null when not registered).
    std::uint8_t* AreaBytes(std::int32_t number);
    const std::uint8_t* AreaBytes(std::int32_t number) const;

protected:
    void BuildAreaRegistry(const CPostCommonData* source);

private:
    std::uint8_t* m_postImage;
    std::int32_t m_majorWordAreas = 0;
    std::int32_t m_areasBeforeText = 0;
    SectionTable m_codeTable, m_registerTable, m_customCodeTable, m_customRegisterTable;
    std::shared_ptr<const SemanticTables> m_semantics;
    std::array<RecordList, 4> m_recordLists;
    std::array<CWideString, 512> m_symbolTexts;
};
