// The code and register semantic tables every post object carries: the fixed
// vocabulary of nine-digit semantic ids (an area number and six digits) with
// their code_* and reg_* names. Built once from constants and shared.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

struct CodeSemanticRow {
    char name[260]{};
    std::int32_t order = 0;        // 0, 100, 300, 400, 500, 700 or 900
    std::uint32_t value = 0;       // the undefined word
    std::int32_t group = 0;        // 0 to 160
    std::uint64_t values[2]{};     // undefined (both halves)
    double one = 1.0;
    double zero = 0.0;
    std::uint8_t field[32]{};
    std::int32_t word = 0;
    std::int32_t mode = 0;         // 0, 1 or 2
    std::int32_t words[2]{};
    std::uint8_t field2[32]{};
};

struct RegisterSemanticRow {
    char name[260]{};
    std::uint32_t value = 0;       // the undefined word
    std::uint64_t values[2]{};     // undefined
    double one = 1.0;
    double zero = 0.0;
    std::int32_t flag = 1;         // 0 for reg_g, reg_m and reg_none
    std::int32_t words[2]{};
    std::uint8_t field[32]{};
};

using CodeSemanticTable = std::map<std::int32_t, CodeSemanticRow>;
using RegisterSemanticTable = std::map<std::int32_t, RegisterSemanticRow>;

struct SemanticTables {
    CodeSemanticTable codes;
    RegisterSemanticTable registers;
};

// Inserts the fixed row sequence; an id already present keeps its row.
void InsertCodeSemantics(CodeSemanticTable& table);
void InsertRegisterSemantics(RegisterSemanticTable& table);

// The tables, built on first use and shared by every post object.
std::shared_ptr<const SemanticTables> SharedSemanticTables();
