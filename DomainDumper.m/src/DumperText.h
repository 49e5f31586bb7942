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

// A connection string with its passwords masked. It is read as
// ";"-separated parts (a value in braces may hold ";"):
//  - a part in the URI form "scheme://user:password@host…": the password of
//    the user part, and the value of a "password" or "pwd" key of the query;
//  - a key=value part: the value of a PWD or PASSWORD key (any case, blanks
//    around the key ignored), or the password of a value in the URI form.
// An empty password stays empty. Everything else is kept byte for byte.
std::string MaskConnectionString(std::string_view text);

// An authentication "user/password[@alias]" as "user/****[@alias]" (the
// alias after the last "@"); a text without "/" or with an empty password
// is kept.
std::string MaskAuthentication(std::string_view text);

}  // namespace domaindumper
