// The parser that fills the classic DOM from an XML file (over expat).
//
// It never reads anything but the file it is given: an external entity or
// DTD is refused as an error, internal entities are expanded into text
// within expat's amplification limit, and only a regular file is opened.
// Encodings: UTF-8, UTF-16, ISO-8859-1 and US-ASCII natively, and any
// single-byte code page that the system's iconv knows (windows-1252 and the
// like); any other is an error. Text in the tree is UTF-8.
//
// A failed parse gives no document and keeps the error: the file name, the
// line and column (counted from 1; both 0 when the file could not be opened
// or read) and the text.
#pragma once

#include <string>
#include <string_view>

#include "DOM.h"

class KVXXMLParser {
public:
    // Called once by a program before any DOM use; later calls do nothing.
    static void Initialize() noexcept;
    static bool IsInitialized() noexcept;
};

struct DOMParseError {
    std::string file;
    unsigned int line = 0;
    unsigned int column = 0;
    std::string message;
};

class DOMParser {
public:
    enum ValSchemes { Val_Never, Val_Always, Val_Auto };
    // Elements nested deeper than this are refused.
    static constexpr unsigned int MaxDepth = 1000;

    DOMParser() = default;
    // The parser never validates; the scheme is recorded for callers that set it.
    void setValidationScheme(ValSchemes scheme) noexcept { scheme_ = scheme; }
    ValSchemes getValidationScheme() const noexcept { return scheme_; }

    // A document type that names an external DTD is refused at its line
    // (the DTD is never read either way). A reader of documents that name
    // their DTD by design, such as the administration dump, allows it.
    void setExternalDtdAllowed(bool allowed) noexcept { externalDtdAllowed_ = allowed; }

    // Parses a file; true when it gave a document.
    bool parse(const char* path);
    // Parses bytes held in memory, named `name` in errors.
    bool parseMemory(std::string_view bytes, std::string_view name);

    DOM_Document getDocument() const { return document_; }
    bool hasError() const noexcept { return failed_; }
    const DOMParseError& getError() const noexcept { return error_; }

private:
    ValSchemes scheme_ = Val_Never;
    bool externalDtdAllowed_ = false;
    DOM_Document document_;
    bool failed_ = false;
    DOMParseError error_;
};
