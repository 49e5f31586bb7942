// CModelData: a machine model entry (kind 1). It carries the TEXT and USER
// areas, comments, macro code and dialog records as a post does, a small
// descriptive area MDLDESC and an optional geometry blob stored as a GEOMXML
// or GEOMBIN section.
#pragma once

#include "EntryData.h"

#include <cstdint>
#include <memory>
#include <vector>

inline constexpr std::int32_t kModelImageSize = 48112;
inline constexpr std::int32_t kModelDescPlace = 48048;
inline constexpr std::int32_t kModelDescBytes = 48;

// The 23 words that end a release-150 model macro after conversion.
inline constexpr std::int32_t kMacroEpilogueWords[23] = {500, 0,   216, 64, 22,  1,   5, 29, 0,   106, 18, 500,
                                                         0,   212, 18,  500, 0,  234, 216, 18, 500, 0,  205};
inline constexpr std::int32_t kMacroEnd = 205;

struct ModelImageStorage {
    std::unique_ptr<std::uint8_t[]> modelImage = std::make_unique<std::uint8_t[]>(kModelImageSize);
};

class CModelData : private ModelImageStorage, public CData {
public:
    enum GeometryKind : std::int32_t { kGeometryNone = 0, kGeometryXml = 1, kGeometryBin = 2 };

    CModelData();
    explicit CModelData(const CModelData& source);

    std::int32_t EntryKind() const override { return kEntryModel; }
    std::int32_t GetSubRevision() const override { return 0; }
    void SwapByteOrder() override;
    int IsUndefined() const override { return 0; }
    int ReadEntry(std::int32_t firstBlock, const char* name, const char* release, const char* version,
                  const std::uint8_t* storedSignature, int upgrade, int conversion, CPostDatabase& db) override;
    int WriteEntry(std::uint8_t* signature, const char* name, const char* release, const char* version,
                   const char* date, const char* time, std::int32_t& firstBlock, std::int32_t& lastBlock,
                   std::int32_t machineNumber, std::int32_t secondWord, CPostDatabase& db) override;
    int Upgrade(int conversion, std::int32_t dataRelease, std::int32_t targetRelease,
                std::int32_t& subRevision) override;
    int ReadComments(CWideString& text, std::int32_t firstBlock, CPostDatabase& db) override;
    int IsAreaUsed(std::int32_t) override { return 1; }
    void SwapDialogRecords() { SwapDialogRecordWords(); }

    // Release-150 macros: entries of kinds -955 and -954 go; the code of
    // kinds -956 and -953 is copied to the end of the buffer and ends with
    // the epilogue. `codeOrder` is the byte order the macro code is in.
    void ConvertModelMacros(char codeOrder);

    const std::vector<std::uint8_t>& Geometry() const noexcept { return m_geometry; }
    std::int32_t GeometryKindRead() const noexcept { return m_geometryKind; }
    void SetGeometry(std::vector<std::uint8_t> blob, std::int32_t kind) {
        m_geometry = std::move(blob);
        m_geometryKind = kind;
    }
    std::uint8_t* User() { return GetImage() + 12000; }

private:
    void RegisterModelAreas();
    std::vector<std::uint8_t> m_geometry;
    std::int32_t m_geometryKind = kGeometryNone;
};
