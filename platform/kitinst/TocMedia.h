// Installation tables of contents: the medium's table (the file TOC beside
// the sample-set folders) and a destination's table of installed units (the
// file control/PRESENT).
//
// Both files are UTF-8 text, one record a line, fields separated by one
// blank. In a field "%" and two hex digits stand for a byte; "%", blanks,
// tabs, CR and LF are always written so. Empty lines and lines starting with
// "#" are passed over; a line may end in "\r\n".
//
//   GALEVEL <level>
//   PACKAGE <name> kind=<n> type=<n> units=<n> label=<text>
//   UNIT <name>.smp package=<name> volume=<letter> size=<bytes>
//
// A level is empty or one path component; a package name is one path
// component of at most 47 bytes; a unit name is one path component of at
// most 47 bytes ending in ".smp" with a non-empty folder name before it,
// unique in the file, of a package declared above it; a volume is one letter
// or digit; a size fits 63 bits. In the medium's table `units` is how many
// UNIT lines the package has; PRESENT, the concatenation of the texts that
// GetUnitToc writes, repeats the GALEVEL and PACKAGE lines before each unit
// and may hold fewer units of a package than it counts (a set whose copy
// stopped half-way).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Package kinds and types of the tables.
enum KVXINSPkg : int { KVXINSPkgSMP = 9 };
enum KVXINSType : int { KVXINSTypeSamples = 5 };

// A name as handed to and returned by the size computation: a zero-ended
// text in a slot of 48 bytes.
inline constexpr size_t KVXINSNameRowSize = 48;
using KVXINSNameRow = std::array<char, KVXINSNameRowSize>;
// The row of a name (cut to 47 bytes; the tables hold no longer name).
KVXINSNameRow KVXINSMakeNameRow(std::string_view name);
std::string_view KVXINSRowName(const KVXINSNameRow& row);

// Package names and labels, by index from 0.
class KVXINSStockName {
public:
    KVXINSStockName() = default;
    virtual ~KVXINSStockName() = default;
    int GetNbName() const noexcept { return static_cast<int>(entries_.size()); }
    // The name or label of entry i; empty outside the list.
    const std::string& GetName(int i) const noexcept;
    const std::string& GetLabel(int i) const noexcept;
    void Clear() noexcept { entries_.clear(); }
    void Add(std::string name, std::string label);

private:
    struct Entry {
        std::string name;
        std::string label;
    };
    std::vector<Entry> entries_;
};

// The list of installed packages, made for the count of the installed table.
class KVXINSStockNameInst : public KVXINSStockName {
public:
    explicit KVXINSStockNameInst(int capacity) : capacity_(capacity) {}
    int Capacity() const noexcept { return capacity_; }

private:
    int capacity_ = 0;
};

struct KVXINSPackageRecord {
    std::string name;
    int kind = 0;
    int type = 0;
    uint32_t units = 0;
    std::string label;
};

struct KVXINSUnitRecord {
    std::string name;
    std::string package;
    char volume = '1';
    uint64_t size = 0;
};

class KVXINSToc {
public:
    virtual ~KVXINSToc() = default;

    const std::string& GetGALevel() const noexcept { return gaLevel_; }
    bool HasGALevel() const noexcept { return hasGALevel_; }
    // Fills `list` with the packages of that kind and type, in file order;
    // returns their count. The last argument is kept for the callers' form
    // (1: names and labels).
    virtual int GetPackage(int kind, int type, KVXINSStockName& list, int withLabels) const;
    // The number of packages in the table.
    int GetNbToc() const noexcept { return static_cast<int>(packages_.size()); }
    // True when the file held no record at all.
    bool IsEmpty() const noexcept { return records_ == 0; }

    const std::vector<KVXINSPackageRecord>& Packages() const noexcept { return packages_; }
    const std::vector<KVXINSUnitRecord>& Units() const noexcept { return units_; }
    const KVXINSPackageRecord* FindPackage(std::string_view name) const noexcept;
    const KVXINSUnitRecord* FindUnit(std::string_view name) const noexcept;

    // The library's information message, kept per process: set by an
    // operation that has something to tell beyond its result.
    static void sResetInfoMsg();
    static std::string sGetInfoMsg();
    static void sClearInfoMsg();
    static void sSetInfoMsg(std::string text);

    // Reads a table from its text; false with "file:line: reason" in
    // `error`. `installed` selects the rules of PRESENT (above).
    bool Parse(std::string_view text, std::string_view fileName, bool installed, std::string& error);

protected:
    std::string gaLevel_;
    bool hasGALevel_ = false;
    std::vector<KVXINSPackageRecord> packages_;
    std::vector<KVXINSUnitRecord> units_;
    size_t records_ = 0;
};

class KVXINSInstToc;

// The medium's table.
class KVXINSMediaToc : public KVXINSToc {
public:
    // The units of the chosen packages (rows `names`, `count` of them) that
    // the installed table (null: nothing installed) does not hold, in the
    // table's unit order, each once, with their volume letters and total
    // size. A chosen package that counts no unit sets the information
    // message. -1 (outputs empty) for a name that is not a package of the
    // table, for a package of another type, or for a total past 64 bits.
    // The two last arguments are kept for the callers' form and unused.
    int GetSize(const KVXINSNameRow* names, int count, int type, int flags, uint32_t& unitCount,
                std::vector<KVXINSNameRow>& unitNames, const KVXINSInstToc* installed,
                std::vector<char>& unitLetters, void* reserved1, void* reserved2, uint64_t& size) const;
    // Writes the unit's GALEVEL, PACKAGE and UNIT lines; -1 for a unit that
    // is not in the table.
    int GetUnitToc(std::ostream& out, std::string_view unitName) const;
};

// A destination's table of installed units.
class KVXINSInstToc : public KVXINSToc {
public:
    // The packages that PRESENT holds whole, in file order.
    int GetPackageInst(int kind, int type, KVXINSStockName& list, int withLabels) const;
    // 0 when PRESENT holds every unit the package counts, else -1.
    int IsInstalled(std::string_view name, int type) const;
    bool HoldsUnit(std::string_view unitName) const noexcept { return FindUnit(unitName) != nullptr; }
};

// Field escapes of the table files.
std::string KVXINSEscapeField(std::string_view text);
