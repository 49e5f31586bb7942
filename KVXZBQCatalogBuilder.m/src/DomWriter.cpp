/*
 * Serialises a DOM tree as ISO-8859-1 XML text. DomWriter starts a recursion in which write_node
 * picks the form for each node type and write_children walks the siblings. Names and values arrive
 * as UTF-8 and are decoded one code point at a time, then written as a single byte or as a
 * character reference. The output goes straight to the stream, with no buffer for the whole
 * document.
 */
#include "DomWriter.h"

#include <cstdio>
#include <iostream>
#include <string>

#include "KVXMsgCatalog.h"

namespace kvxcatalog {

namespace {

// None leaves markup characters as they are and is used for names, comments and processing
// instructions; Text and Value differ in how they treat ">", the double quote, tab and line feed.
enum class Escape { None, Text, Value };

// The next code point of UTF-8 text; a byte that begins no well-formed
// sequence is one U+FFFD.
char32_t next_code_point(const std::string& s, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) {
        ++i;
        return b;
    }
    // Bytes 0x80 to 0xC1 cannot begin a sequence: they are continuation bytes, or leads that could
    // only encode overlong forms. They give length 0.
    size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (length == 0 || b > 0xF4 || i + length > s.size()) {
        // Only one byte is skipped on failure, here and below, so decoding resumes at the very
        // next byte and a valid character after a broken one is kept.
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte. For E2 82 AC the length is 3 and the mask
    // 0x0F, so c runs 0x2, 0x82, 0x20AC.
    char32_t c = b & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char cont = byte(i + k);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values past the Unicode range. E0 80 80 decodes to 0,
    // below the 0x800 needed for three bytes, so it is malformed.
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return c;
}

void reference(std::ostream& out, char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "&#x%X;", static_cast<unsigned>(c));
    out << buffer;
}

// UTF-8 text as ISO-8859-1 bytes, with the escapes of its place.
void write_text(std::ostream& out, const std::string& text, Escape escape) {
    for (size_t i = 0; i < text.size();) {
        char32_t c = next_code_point(text, i);
        if (escape != Escape::None) {
            switch (c) {
            // In this switch, continue goes on to the next character because the escape is already
            // written, while break falls through to the plain output below the switch.
            case '&': out << "&amp;"; continue;
            case '<': out << "&lt;"; continue;
            case '>':
                if (escape == Escape::Text) {
                    out << "&gt;";
                    continue;
                }
                break;
            case '"':
                if (escape == Escape::Value) {
                    out << "&quot;";
                    continue;
                }
                break;
            case '\t':
            case '\n':
                if (escape == Escape::Value) {
                    reference(out, c);
                    continue;
                }
                break;
            case '\r': reference(out, c); continue;
            default: break;
            }
        }
        // Code points up to 0xFF equal their ISO-8859-1 byte, so C3 A9 in UTF-8 (U+00E9) leaves as
        // the single byte E9.
        if (c > 0xFF)
            reference(out, c);
        else
            out.put(static_cast<char>(static_cast<unsigned char>(c)));
    }
}

void write_cdata(std::ostream& out, const std::string& text) {
    out << "<![CDATA[";
    for (size_t i = 0; i < text.size();) {
        // The text "a]]>b" comes out as "<![CDATA[a]]]]><![CDATA[>b]]>": "]]" ends one section and
        // ">" opens the next, so neither holds the end marker.
        if (text.compare(i, 3, "]]>") == 0) {
            out << "]]]]><![CDATA[>";  // the end marker split over two sections
            i += 3;
            continue;
        }
        char32_t c = next_code_point(text, i);
        if (c > 0xFF) {
            // References are not expanded inside a CDATA section, so the section is closed around
            // this one and opened again.
            out << "]]>";
            reference(out, c);
            out << "<![CDATA[";
        } else {
            out.put(static_cast<char>(static_cast<unsigned char>(c)));
        }
    }
    out << "]]>";
}

// Declared ahead because write_node and write_children call each other; the recursion goes as deep
// as the tree.
void write_node(std::ostream& out, const DOM_Node& node);

void write_children(std::ostream& out, const DOM_Node& node, bool line_after_each) {
    for (DOM_Node child = node.getFirstChild(); !child.isNull(); child = child.getNextSibling()) {
        write_node(out, child);
        if (line_after_each) out << '\n';
    }
}

void write_node(std::ostream& out, const DOM_Node& node) {
    switch (node.getNodeType()) {
    case DOM_Node::DOCUMENT_NODE:
        out << "<?xml version='1.0' encoding='ISO-8859-1' ?>\n";
        write_children(out, node, true);
        break;
    case DOM_Node::ELEMENT_NODE: {
        std::string tag = node.getNodeName().transcode();
        out << '<';
        write_text(out, tag, Escape::None);
        DOM_NamedNodeMap attributes = node.getAttributes();
        for (unsigned i = 0; i < attributes.getLength(); ++i) {
            DOM_Node a = attributes.item(i);
            out << ' ';
            write_text(out, a.getNodeName().transcode(), Escape::None);
            out << " = \"";
            write_text(out, a.getNodeValue().transcode(), Escape::Value);
            out << '"';
        }
        // Without children the short form is used: an element a with x set to 1 gives <a x =
        // "1"/>.
        if (node.hasChildNodes()) {
            out << ">\n";
            write_children(out, node, false);
            out << "</";
            write_text(out, tag, Escape::None);
            out << ">\n";
        } else {
            out << "/>\n";
        }
        break;
    }
    case DOM_Node::TEXT_NODE: write_text(out, node.getNodeValue().transcode(), Escape::Text); break;
    case DOM_Node::CDATA_SECTION_NODE:
        write_cdata(out, node.getNodeValue().transcode());
        out << '\n';
        break;
    case DOM_Node::ENTITY_REFERENCE_NODE: write_children(out, node, false); break;
    case DOM_Node::PROCESSING_INSTRUCTION_NODE:
        out << "<?";
        write_text(out, node.getNodeName().transcode(), Escape::None);
        out << ' ';
        write_text(out, node.getNodeValue().transcode(), Escape::None);
        out << "?>";
        break;
    case DOM_Node::COMMENT_NODE:
        out << "<!--";
        write_text(out, node.getNodeValue().transcode(), Escape::None);
        out << "-->\n";
        break;
    // The message goes to standard error, so the output stream stays free of it, and writing
    // continues with the next sibling.
    default: {
        KVXUnicodeString type = KVXUnicodeString::FromInteger(node.getNodeType());
        std::cerr << KVXMsgCatalog::BuildMessage("KVXZBQCatalogBuilder", "IDS_ERROR_UNKNOWN_NODETYPE", &type, 1,
                                                 "Unknown DOM node type %s")
                  << std::endl;
        break;
    }
    }
}

}  // namespace

std::ostream& DomWriter(std::ostream& out, const DOM_Node& node) {
    // No stream state is tested during the recursion; the caller can check the returned stream for
    // a failed write.
    write_node(out, node);
    return out;
}

}  // namespace kvxcatalog
