// The texts the administration dump writes: attribute values made safe for
// XML, and the secrets of a data server's connection data masked.
#pragma once

#include <string>
#include <string_view>

namespace domaindumper {

// The text as an XML attribute value (between double quotes): "&", "<",
// ">" and '"' as entities; tab, line feed and carriage return as character
// references (a parser would turn them into blanks otherwise); every byte
// that does not begin a well-formed UTF-8 sequence, and every character XML
// cannot carry (the other control characters, U+FFFE, U+FFFF), becomes
// U+FFFD.
std::string EscapeAttribute(std::string_view text);

// What a password is replaced by.
inline constexpr std::string_view kMasked = "****";

// A data server's connection string or authentication with its passwords
// masked; both fields go through the same rules, since either may hold any
// of the forms. The text is read as ";"-separated parts (a value in braces
// may hold ";"):
//  - a part in the URI form "scheme://user:password@host…": the password of
//    the user part, and the value of a "password" or "pwd" key of the query;
//  - a part with "=": key=value pairs, one, or several separated by blanks
//    ("user=u password=p host=h"; a value in quotes may hold blanks): the
//    value of a PWD or PASSWORD key (any case, blanks around the key
//    ignored), or the password of a value in the URI form;
//  - a part, or the whole text, in the form "user/password[@alias]" (the
//    alias after the last "@", a user of one word, a password without "/"):
//    "user/****[@alias]".
// An empty password stays empty. Everything else is kept byte for byte.
std::string MaskConnectionString(std::string_view text);
std::string MaskAuthentication(std::string_view text);

}  // namespace domaindumper
