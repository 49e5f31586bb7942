// The administration dump's texts: the masking of a data server's
// connection string and authentication, and the escaping of attribute
// values. Masking twice gives what masking once gave; an escaped value is
// well-formed UTF-8 and holds no character that would end or break an XML
// attribute value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "DumperText.h"
#include "Utf.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_escaped(const std::string& e) {
    check(base::utf16_to_utf8(base::utf8_to_utf16(e)) == e);
    for (const char ch : e) {
        const auto c = static_cast<unsigned char>(ch);
        check(c >= 0x20 && c != '<' && c != '>' && c != '"');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string connection = domaindumper::MaskConnectionString(text);
    check(domaindumper::MaskConnectionString(connection) == connection);
    const std::string authentication = domaindumper::MaskAuthentication(text);
    check(domaindumper::MaskAuthentication(authentication) == authentication);
    check_escaped(domaindumper::EscapeAttribute(text));
    check_escaped(domaindumper::EscapeAttribute(connection));
    return 0;
}
