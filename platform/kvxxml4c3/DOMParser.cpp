/*
 * Parses XML with expat and builds a tree of NodeImpl nodes from its callbacks. parse reads a
 * regular file whole and passes the bytes to parseMemory, which feeds expat in pieces. The
 * handlers share one Builder on parseMemory's stack: each new node goes under the last entry of
 * its stack of open nodes, and a handler that refuses the input records a reason and stops expat.
 * The tree is handed to document_ after the last piece has succeeded, so a failure leaves a null
 * document and a filled error_.
 */
#include "DOMParser.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <expat.h>
#include <fcntl.h>
#include <iconv.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "DOMImpl.h"

using kvxdom::NodeAccess;
using kvxdom::NodeImpl;

namespace {

std::atomic<bool> initialized{false};

// The map of a single-byte code page from iconv: each byte's code point, or
// -1 for a byte that is no character. A code page in which some byte begins
// a longer sequence (or changes a shift state) is not single-byte: false.
bool single_byte_map(const char* name, int map[256]) {
    // UTF-32LE gives four bytes per character and, with the byte order named, no byte order mark,
    // so the output length alone tells how many characters a byte made.
    iconv_t cd = ::iconv_open("UTF-32LE", name);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    bool ok = true;
    for (int b = 0; b < 256 && ok; ++b) {
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
        char in = static_cast<char>(b);
        unsigned char out[16];
        char* inp = &in;
        size_t inleft = 1;
        char* outp = reinterpret_cast<char*>(out);
        size_t outleft = sizeof out;
        size_t r = ::iconv(cd, &inp, &inleft, &outp, &outleft);
        size_t produced = sizeof out - outleft;
        if (r == static_cast<size_t>(-1)) {
            // An undefined byte is allowed in a code page: -1 makes expat reject a document that
            // uses it, while the rest of the map stays usable.
            if (errno == EILSEQ) {
                map[b] = -1;
                continue;
            }
            ok = false;  // EINVAL: the byte begins a longer sequence
            break;
        }
        // Flushing a shift state must add nothing either.
        size_t flushed_left = outleft;
        ::iconv(cd, nullptr, nullptr, &outp, &outleft);
        // Four bytes are exactly one code point. None means that the byte was held back or
        // switched a state, and eight would be two code points, which one map entry cannot hold.
        if (produced != 4 || flushed_left != outleft) {
            ok = false;
            break;
        }
        // Lowest byte first: in windows-1252 byte 0x80 gives AC 20 00 00, so the entry is 0xAC |
        // 0x20 << 8 = 0x20AC, the euro sign.
        map[b] = static_cast<int>(out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<unsigned>(out[3]) << 24));
    }
    ::iconv_close(cd);
    return ok;
}

// Expat calls this for an encoding it does not know itself. An error return ends the parse, so a
// name that is refused here fails the document.
int XMLCALL unknown_encoding(void*, const XML_Char* name, XML_Encoding* info) {
    // Only plain code-page names reach iconv.
    size_t length = std::strlen(name);
    if (length == 0 || length > 64) return XML_STATUS_ERROR;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == ':';
        if (!plain) return XML_STATUS_ERROR;
    }
    if (!single_byte_map(name, info->map)) return XML_STATUS_ERROR;
    // No converter is needed because the map holds code points and -1, never the lower values that
    // mark multi-byte sequences. Nothing was allocated, so there is nothing to release.
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;  // expat itself refuses a map that is not ASCII-compatible
}

// The state that the handlers share during one parse. The document node stays at the bottom of
// open, so open.back() is the parent for the next node.
struct Builder {
    XML_Parser parser = nullptr;
    std::shared_ptr<NodeImpl> document;
    std::vector<std::shared_ptr<NodeImpl>> open;  // the document, then the open elements
    // Expat may deliver one run of text in several calls, for instance around an entity. While
    // this is set, on_text appends to the same node; null means that the next text starts a new
    // one.
    std::shared_ptr<NodeImpl> text;               // the text or CDATA node being filled
    bool in_cdata = false;
    std::string failure;                          // our own refusal, when expat's code is not the reason

    void stop(std::string why) {
        // The first reason wins, since a handler may still be called after the stop. XML_FALSE
        // makes the stop final, and XML_Parse then returns an error.
        if (failure.empty()) failure = std::move(why);
        XML_StopParser(parser, XML_FALSE);
    }
    void end_text() { text.reset(); }
    // Closes the current text first, so text after a comment or a child element gets its own node.
    // A caller that adds a text node must therefore set text after this call.
    void add(std::shared_ptr<NodeImpl> node) {
        end_text();
        NodeAccess::append(open.back(), std::move(node));
    }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* b = static_cast<Builder*>(data);
    // open counts the document too, so its size here is the depth the new element would have. With
    // MaxDepth 1000 the 1000th level sees size 1000 and passes; the 1001st sees 1001 and is
    // refused.
    if (b->open.size() > DOMParser::MaxDepth) {
        b->stop("elements nested too deeply");
        return;
    }
    auto element = NodeAccess::make(DOM_Node::ELEMENT_NODE, name);
    // atts alternates names and values and ends with a null, hence the step of two. Expat has
    // already expanded entities in the values.
    for (size_t i = 0; atts[i]; i += 2) element->attributes.emplace_back(atts[i], atts[i + 1]);
    // The order matters: add attaches the element to its parent, still open.back(), and only then
    // does the element become the parent of what follows.
    b->add(element);
    b->open.push_back(std::move(element));
}

void XMLCALL on_end(void* data, const XML_Char*) {
    auto* b = static_cast<Builder*>(data);
    b->end_text();
    b->open.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    auto* b = static_cast<Builder*>(data);
    if (b->open.size() < 2) return;  // white space around the document element
    if (!b->text) {
        auto node = NodeAccess::make(b->in_cdata ? DOM_Node::CDATA_SECTION_NODE : DOM_Node::TEXT_NODE, {});
        b->add(node);
        b->text = std::move(node);
    }
    // The text has no terminating null, so the length must be used.
    b->text->value.append(s, static_cast<size_t>(len));
}

void XMLCALL on_cdata_start(void* data) {
    auto* b = static_cast<Builder*>(data);
    b->end_text();
    b->in_cdata = true;
    // An empty section is a node too.
    auto node = NodeAccess::make(DOM_Node::CDATA_SECTION_NODE, {});
    // Set after add, which clears text; on_text then fills this node instead of making a second
    // one.
    b->add(node);
    b->text = std::move(node);
}

void XMLCALL on_cdata_end(void* data) {
    auto* b = static_cast<Builder*>(data);
    b->end_text();
    b->in_cdata = false;
}

void XMLCALL on_comment(void* data, const XML_Char* s) {
    static_cast<Builder*>(data)->add(NodeAccess::make(DOM_Node::COMMENT_NODE, {}, s));
}

void XMLCALL on_pi(void* data, const XML_Char* target, const XML_Char* pi) {
    static_cast<Builder*>(data)->add(NodeAccess::make(DOM_Node::PROCESSING_INSTRUCTION_NODE, target, pi));
}

int XMLCALL on_external_entity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    return XML_STATUS_ERROR;  // nothing outside the file is read
}

// A document type that names an outside DTD is refused where it stands, as an
// outside entity is: nothing outside the file is read or trusted.
void XMLCALL on_doctype(void* data, const XML_Char* name, const XML_Char* sysid, const XML_Char* pubid, int) {
    // With neither identifier the document type has at most an internal subset, which expat
    // handles from the bytes at hand.
    if (sysid == nullptr && pubid == nullptr) return;
    static_cast<Builder*>(data)->stop(std::string("the document type \"") + (name ? name : "") +
                                      "\" names an external DTD (" + (sysid ? sysid : pubid) + "), which is not read");
}

// When the document names a DTD that was not read, expat does not count an unknown entity in
// content as an error but reports it here. Without the stop, the reference would silently drop out
// of the text.
void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int) {
    static_cast<Builder*>(data)->stop(std::string("entity \"") + name + "\" is not defined in the document");
}

}  // namespace

void KVXXMLParser::Initialize() noexcept { initialized = true; }
bool KVXXMLParser::IsInitialized() noexcept { return initialized; }

// Clears the previous result first, so a parser object can be reused and never shows an older
// document after a failure.
bool DOMParser::parseMemory(std::string_view bytes, std::string_view name) {
    document_ = DOM_Document();
    failed_ = false;
    error_ = DOMParseError{std::string(name), 0, 0, {}};

    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                                        &XML_ParserFree);
    if (!parser) {
        failed_ = true;
        error_.message = "out of memory";
        return false;
    }
    Builder b;
    b.parser = parser.get();
    b.document = NodeAccess::make(DOM_Node::DOCUMENT_NODE, "#document");
    b.open.push_back(b.document);
    // Expat keeps this raw pointer and passes it to the handlers as data, so b must outlive the
    // XML_Parse calls.
    XML_SetUserData(parser.get(), &b);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
    XML_SetCommentHandler(parser.get(), on_comment);
    XML_SetProcessingInstructionHandler(parser.get(), on_pi);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetExternalEntityRefHandler(parser.get(), on_external_entity);
    XML_SetSkippedEntityHandler(parser.get(), on_skipped_entity);
    // When the name is allowed, no handler is set and the declaration passes. The DTD still stays
    // unread because parameter entity parsing is off.
    if (!externalDtdAllowed_) XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetUnknownEncodingHandler(parser.get(), unknown_encoding, nullptr);

    // Fed in pieces: an int length per call.
    constexpr size_t piece = 1 << 20;
    bool ok = true;
    size_t at = 0;
    // The body runs at least once, so empty input still gets a final call in which expat reports
    // the missing element. 2,500,000 bytes go as 1,048,576, 1,048,576 and 402,848, with last true
    // on the third.
    do {
        size_t n = std::min(piece, bytes.size() - at);
        bool last = at + n == bytes.size();
        if (XML_Parse(parser.get(), bytes.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK) {
            ok = false;
            break;
        }
        at += n;
    } while (at < bytes.size());

    if (!ok) {
        failed_ = true;
        error_.line = static_cast<unsigned int>(XML_GetCurrentLineNumber(parser.get()));
        // Expat counts columns from 0 but lines from 1, so only the column is raised.
        error_.column = static_cast<unsigned int>(XML_GetCurrentColumnNumber(parser.get())) + 1;
        // After a stop of ours, expat's own code would say no more than that parsing was aborted.
        if (!b.failure.empty())
            error_.message = b.failure;
        else
            error_.message = XML_ErrorString(XML_GetErrorCode(parser.get()));
        return false;
    }
    document_ = NodeAccess::document(b.document);
    return true;
}

bool DOMParser::parse(const char* path) {
    document_ = DOM_Document();
    // Set in advance, so the early returns below need to fill in the message alone; parseMemory
    // resets it.
    failed_ = true;
    error_ = DOMParseError{path ? path : "", 0, 0, {}};
    if (!path || !*path) {
        error_.message = "no file name";
        return false;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error_.message = std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    // Closes the descriptor on every way out, including the early returns and an exception from a
    // string.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Testing the open descriptor, not the path, ensures that the file checked is the file read. A
    // directory or a FIFO can be opened for reading and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_.message = "cannot open the file: not a regular file";
        return false;
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is simply tried again.
            if (errno == EINTR) continue;
            error_.message = std::string("cannot read the file: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    return parseMemory(bytes, path);
}
