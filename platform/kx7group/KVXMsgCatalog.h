// The framework's message and resource catalogues.
//
// A catalogue NAME is the UTF-8 file NAME.msg (messages) or NAME.rsc
// (resources) in the catalogue form of platform/base/CatalogueFile.h
// ("KEY text", "%s" takes the next parameter, "%%" is a percent sign,
// indented lines continue an entry, "#" starts a comment). Files are looked
// for, first match wins, in:
//   1. each folder of KVX_MSG_PATH (":"-separated);
//   2. "msg" beside the running program;
//   3. "../share/kvx/msg" beside it (an installed program).
// A missing catalogue or key gives the default text, with the parameters put
// into it the same way. Parameters that a text has no "%s" for are left out.
//
// With KVX_MSG_SHOW_KEYS=1 every text renders as "[KEY|p1|p2...]" (the key
// and the parameters, whatever the catalogue says), so that tests can check
// which message was given without depending on its wording.
#pragma once

#include <string_view>

#include "KVXUnicodeString.h"

class KVXMsgCatalog {
public:
    static KVXUnicodeString BuildMessage(std::string_view catalogue, std::string_view key,
                                         const KVXUnicodeString* parameters = nullptr, int parameterCount = 0,
                                         std::string_view defaultText = {});
};

class KVXRscCatalog {
public:
    static KVXUnicodeString BuildResource(std::string_view catalogue, std::string_view key,
                                          const KVXUnicodeString* parameters = nullptr, int parameterCount = 0,
                                          std::string_view defaultText = {});
};
