// One configuration export file, read into a flat list of keys and imported
// into the configuration model of the session.
//
// The file is read line by line; each line is tested, in this order, for the
// five tags of the export format:
//   <LUMARA:INSTANCE OID=oid LATETYPE=type>   pushes the type, appends the key
//                                             type@@_@@OID@@_@@oid
//   </LUMARA:INSTANCE>                        pops the type
//   <LUMARA:ATTRIBUTE NAME=name TYPE=…        pushes the attribute name
//   </LUMARA:ATTRIBUTE>                       pops the attribute name
//   <LUMARA:VALUE>value</LUMARA:VALUE>        appends type@@_@@name@@_@@value
//                                             (the tops of both stacks)
// Texts are taken as they stand between the markers. A key "contains" a
// prefix when the prefix occurs anywhere in it; its value is the text after
// the prefix. Keys are counted from 1.
//
// Failures are written on the message stream (standard error) as
// "<file> : <operation> failed (<result>)" or "<file> : key missing after
// <key>"; the importers then end with a negative result.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "KVXCfgInterfaces.h"
#include "KVXList.h"
#include "KVXUnicodeString.h"
#include "QDMResult.h"

// Reads one line into `line` (without its line end; a carriage return before
// it is dropped, as text mode did). False when nothing was left to read; a
// last line without a line end is a line. Lines have no length limit.
bool ReadLine(std::FILE* file, std::string& line);

class KVXReadCategory {
public:
    explicit KVXReadCategory(const KVXUnicodeString& fileName);
    KVXReadCategory(const KVXReadCategory&) = delete;
    KVXReadCategory& operator=(const KVXReadCategory&) = delete;

    // Where messages go (standard error by default; nullptr: nowhere).
    void SetMessages(std::FILE* messages) noexcept { messages_ = messages; }

    // Opens the file (a regular file only) and reads it into the key list.
    // False, with "<file> : open failed (reason)" or "<file> : read failed
    // (reason)", when it cannot be read.
    bool ReadExportFile();
    // Reads an open stream into the key list; false for a read error.
    bool ReadExportStream(std::FILE* file);
    // Applies the tag rules to one line.
    void ProcessLine(std::string_view line);

    // Creates the file's category of configuration choices and the simple
    // choices it lists.
    HRESULT ImportCategories();
    // Hands the file's design to the categories and specifications it names
    // and creates its configured objects with their modifications.
    HRESULT ImportConfiguredObjects();

    const KVXUnicodeString& GetFileName() const noexcept { return fileName_; }
    const KVXListValKVXUnicodeString& GetKeys() const noexcept { return keys_; }

private:
    HRESULT ImportModifications(KVXICfgManager* manager, KVXICfgConfiguredObject* object, int first, int end);
    HRESULT ReadConditions(KVXICfgManager* manager, KVXICfgConfiguredObject* object, KVXICfgORExpression* expression,
                           int from, std::string_view stop);
    HRESULT Failed(std::string_view operation, HRESULT result);
    HRESULT Missing(const KVXUnicodeString& after);
    void Message(const std::string& text);
    // The position of the first key from `from` on that contains `prefix`
    // (before `end` when given), or 0.
    int Find(std::string_view prefix, int from = 1, int end = 0) const;
    bool Has(int position, std::string_view prefix) const;
    // The value of key `position` after `prefix`.
    KVXUnicodeString Value(int position, std::string_view prefix) const;
    // Takes the first key that contains `prefix` out of the list: true and
    // its value, or false (value empty) when there is none.
    bool Take(std::string_view prefix, KVXUnicodeString& value);

    KVXUnicodeString fileName_;
    KVXListValKVXUnicodeString typeStack_;
    KVXListValKVXUnicodeString attributeStack_;
    KVXListValKVXUnicodeString keys_;
    std::FILE* messages_ = stderr;
};

// Commits what the import of one file gave (through the session's
// configuration manager); a failure is written as for the importers.
HRESULT FinishImport(const KVXUnicodeString& fileName, std::FILE* messages = stderr);
