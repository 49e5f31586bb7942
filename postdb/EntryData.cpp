#include "EntryData.h"

#include "BinaryRecords.h"
#include "Messages.h"
#include "PostDatabase.h"

#include <cstring>
#include <vector>

namespace {

constexpr std::int32_t kMsgEntryDamaged = 204000590;

EntryMaker& Maker() {
    static EntryMaker maker = nullptr;
    return maker;
}

}  // namespace

CData::CData(std::uint8_t* image, std::size_t imageBytes)
    : m_byteOrder(MachineByteOrderLetter()), m_image(image), m_imageBytes(image ? imageBytes : 0) {}

CData::~CData() = default;

int CData::Upgrade(int /*conversion*/, std::int32_t dataRelease, std::int32_t /*targetRelease*/,
                   std::int32_t& /*subRevision*/) {
    const char machine = MachineByteOrderLetter();
    if (dataRelease >= 140 && m_byteOrder != machine) {
        m_byteOrder = machine;
        SwapByteOrder();
    }
    return 1;
}

std::int32_t CData::SetCommentsText(const CWideString& text) {
    m_comments = WideToNarrow(text.View());
    return static_cast<std::int32_t>(m_comments.size());
}

CWideString CData::GetCommentsText() const {
    const std::u16string wide = NarrowToWide(m_comments);
    return CWideString(wide.data(), static_cast<std::int32_t>(wide.size()));
}

std::int32_t EntryKindOf(const CData* entry) {
    if (!entry) return kEntryUnknown;
    const std::int32_t kind = entry->EntryKind();
    return kind == kEntryPost || kind == kEntryModel || kind == kEntryRevPost ? kind : kEntryUnknown;
}

std::unique_ptr<CData> EntryFactory(std::int32_t kind) {
    if (kind != kEntryPost && kind != kEntryModel && kind != kEntryRevPost) return nullptr;
    if (EntryMaker maker = Maker()) return maker(kind);
    return nullptr;
}

EntryMaker SetEntryMaker(EntryMaker maker) {
    EntryMaker previous = Maker();
    Maker() = maker;
    return previous;
}

int ReadEntryComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& database) {
    std::int32_t block = firstBlock;
    std::int32_t position = 0;
    std::uint8_t header[36];
    if (!database.ReadChained(header, block, position, sizeof header)) {
        CWideString message;
        std::int32_t length = 0;
        FormatMessageText(kMsgEntryDamaged, CWideString(), message, length, 0);
        ShowErrorText(message);
        return 0;
    }
    std::uint8_t section[12];
    if (!database.ReadChained(section, block, position, sizeof section)) return 0;
    if (std::memcmp(section, "COMMENTS", 8) != 0) return 0;
    const std::int64_t words = base::load_i32(section, 8, database.FileOrder());
    if (words <= 0) return 0;
    // The section cannot be longer than the chains the file holds.
    const std::int64_t bytes = 4 * words;
    if (bytes > database.ChainLimit()) return 0;
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(bytes));
    if (!database.ReadChained(payload.data(), block, position, bytes)) return 0;
    const std::int64_t length = base::load_i32(payload.data(), 0, database.FileOrder());
    if (length < 0 || length > bytes - 4) return 0;
    const std::u16string wide =
        NarrowToWide(std::string_view(reinterpret_cast<const char*>(payload.data()) + 4, static_cast<std::size_t>(length)));
    text = CWideString(wide.data(), static_cast<std::int32_t>(wide.size()));
    return 1;
}
