// The dump's attribute values and the masking of connection data.
#include <gtest/gtest.h>

#include "DumperText.h"

using domaindumper::EscapeAttribute;
using domaindumper::MaskAuthentication;
using domaindumper::MaskConnectionString;

namespace {

// Text outside the plain case falls into three groups. Markup characters become entities, while
// the apostrophe stays as it is. Tab, line feed and carriage return become numeric references,
// because an XML parser would otherwise normalise them to spaces in an attribute. Bytes that form
// no valid UTF-8 are replaced one by one, so the overlong pair gives two U+FFFD and the
// surrogate's three bytes give three.
TEST(DumperText, AttributeValuesAreEscapedAndMadeUtf8) {
    // The literal "a\xFF" "b" is split because b is a hex digit and would be read as part of the
    // escape. The case with a zero byte passes its length of 4, or the string would end after n.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"R&D <main> \"q\" 'a' >", "R&amp;D &lt;main&gt; &quot;q&quot; 'a' &gt;"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                            // UTF-8 kept
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                                     // a stray byte
        {"\xC3", "\xEF\xBF\xBD"},                                              // a cut sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},              // a surrogate
        {"t\tl\nr\r", "t&#9;l&#10;r&#13;"},
        {std::string("n\0x\x01", 4), "n\xEF\xBF\xBDx\xEF\xBF\xBD"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeAttribute(c.in), c.out) << c.in;
}

// Either field may hold any of the forms: every case is masked alike in both.
TEST(DumperText, PasswordsAreMaskedInBothFields) {
    // The cases fix where a secret ends. In {a;b}}c} neither the semicolon nor the doubled brace
    // ends the value. An unquoted value with spaces runs on until another key=value pair, so "my
    // secret words" is masked whole. In p@ss@h the last @ starts the host. An empty password stays
    // empty, and file paths with slashes are not taken for user/password.
    const struct {
        std::string in, out;
    } cases[] = {
        {"Server=db;User=u;Password=s3cret", "Server=db;User=u;Password=****"},
        {"server=db;pwd=s3cret;", "server=db;pwd=****;"},
        {" PassWord =x; PWD= y ;Other=PASSWORD", " PassWord =****; PWD=****;Other=PASSWORD"},
        {"Driver={PG};PWD={a;b}}c};Database=d", "Driver={PG};PWD=****;Database=d"},
        {"Password=;User=u", "Password=;User=u"},
        {"Password=abc", "Password=****"},
        {"user=u password=abc host=h", "user=u password=**** host=h"},
        {"host=h  PWD=abc", "host=h  PWD=****"},
        {"user=u password='a b' host=h", "user=u password=**** host=h"},
        {"password=my secret words", "password=****"},
        {"User Password=abc;x=1", "User Password=****;x=1"},
        {"user=u password= host=h", "user=u password= host=h"},
        {"postgresql://admin:s3cret@db:5432/qdm", "postgresql://admin:****@db:5432/qdm"},
        {"postgresql://admin@db/qdm?sslmode=require&password=s3cret#x",
         "postgresql://admin@db/qdm?sslmode=require&password=****#x"},
        {"mysql://u:p@ss@h/db", "mysql://u:****@h/db"},
        {"Url=jdbc+x://u:p@h;PWD=1", "Url=jdbc+x://u:****@h;PWD=****"},
        {"dsn=pg://u:p@h user=v", "dsn=pg://u:****@h user=v"},
        {"u/s3cret", "u/****"},
        {"scott/tiger@orcl", "scott/****@orcl"},
        {"scott/tiger@//db:1521/orcl", "scott/****@//db:1521/orcl"},
        {"u/p@ss@alias", "u/****@alias"},
        {"u/p;q@alias", "u/****@alias"},
        {"Mode=ro;scott/tiger@orcl", "Mode=ro;scott/****@orcl"},
        {"reader", "reader"},
        {"u/", "u/"},
        {"u/@alias", "u/@alias"},
        {"/var/lib/qdm.sqlite", "/var/lib/qdm.sqlite"},
        {"sqlite:/var/lib/qdm.sqlite", "sqlite:/var/lib/qdm.sqlite"},
        {"data/models/qdm.sqlite", "data/models/qdm.sqlite"},
        {"DATABASE=spare", "DATABASE=spare"},
        {"no pairs at all", "no pairs at all"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaskConnectionString(c.in), c.out) << "ConnectionString " << c.in;
        EXPECT_EQ(MaskAuthentication(c.in), c.out) << "Authentication " << c.in;
        // Masking its own output must change nothing, so text that was already masked can go
        // through again.
        EXPECT_EQ(MaskConnectionString(c.out), c.out) << "masked twice " << c.in;
    }
}

}  // namespace
