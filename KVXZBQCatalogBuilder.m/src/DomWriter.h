// Writing a DOM node and everything below it as text, the way the start-up
// export writes its files.
//
// By node type: a document gives the header
// "<?xml version='1.0' encoding='ISO-8859-1' ?>" and a line feed, then each
// child followed by a line end; an element gives "<" and its tag, then per
// attribute in the DOM's order a blank, the name, " = \"", the value and "\"";
// then ">", a line end, the children, "</", the tag, ">" and a line end, or
// "/>" and a line end when it has no child; a text gives its value; a CDATA
// section "<![CDATA[", the value, "]]>" and a line end; an entity reference
// its children; a processing instruction "<?", the target, a blank, the data
// and "?>"; a comment "<!--", the value, "-->" and a line end. Any other node
// writes nothing and gives the message IDS_ERROR_UNKNOWN_NODETYPE of the
// catalogue KVXZBQCatalogBuilder, with the type number, on standard error.
// There is no indentation; a line end is a line feed.
//
// The header names ISO-8859-1, so every text is written in ISO-8859-1: a
// character above U+00FF becomes a character reference (&#x20AC;). So that a
// file always reads back as what was written, text and attribute values are
// escaped: "&", "<" and ">" in text, and "&", "<" and '"' in values, with tab,
// line feed and carriage return in values (and carriage return in text) as
// character references, which keeps them from being normalised away. A CDATA
// section is split where it holds "]]>" or a character above U+00FF.
#pragma once

#include <ostream>

#include "DOM.h"

namespace kvxcatalog {

std::ostream& DomWriter(std::ostream& out, const DOM_Node& node);

}  // namespace kvxcatalog
