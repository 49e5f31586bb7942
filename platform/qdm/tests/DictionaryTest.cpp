// The metadata dictionary: package files on QDM_DICTIONARY_PATH, the element
// lookup by identifier, and the files it refuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "QDMIAdmin.h"
#include "QDMIDicInterfaces.h"
#include "QdmFail.h"
#include "TempDir.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

const char kId1[] = "00112233445566778899AABBCCDDEEFF";

// A malformed literal is reported as a test failure but does not stop the test; the value is
// returned all the same.
KVXDbBinary id(const char* hexa) {
    KVXDbBinary b;
    EXPECT_TRUE(KVXDbBinary::FromHexaValue(hexa, b));
    return b;
}

QdmRef<QDMIDicMgr> manager() {
    QdmRef<QDMIDicMgr> m;
    EXPECT_EQ(GetQDMIDicMgr(m.out()), S_OK);
    return m;
}

TEST(Dictionary, FindsElementsOfLoadedPackagesAlongThePath) {
    TempDir a, b;
    // Mixes what a valid file may contain: a name with a blank, a CRLF line end, an empty line,
    // lower-case digits in an identifier and a name outside ASCII.
    a.write("Piping.dic", std::string("ELEMENT ") + kId1 + " Pipe Segment\r\n\nELEMENT 000102030405060708090a0b0c0d0e0f Ventil\xc3\xa9\n");
    b.write("Piping.dic", "ELEMENT FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF Shadowed\n");
    b.write("Tol.dic", "ELEMENT FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF Tolerance\nELEMENT 00112233445566778899aabbccddeeff Dup\n");
    // The empty first entry and the folder that does not exist must be passed over. Folder a comes
    // before b, so a's Piping.dic is the one used.
    ScopedEnv path("QDM_DICTIONARY_PATH", (":" + a.str() + ":/no/such:" + b.str()).c_str());
    auto m = manager();
    ASSERT_EQ(m->Init(-1), S_OK);
    EXPECT_EQ(m->GetInitOption(), -1);
    QdmRef<KVXBaseUnknown> object;
    // Init only prepares the path; elements become available through LoadPackage.
    EXPECT_LT(m->GetElement(id(kId1), object.out()), 0);  // nothing loaded yet
    ASSERT_EQ(m->LoadPackage("Piping", 2), S_OK);
    EXPECT_EQ(m->GetLoadOption(), 2);
    ASSERT_EQ(m->LoadPackage("Piping", 2), S_OK);  // a second load does nothing
    ASSERT_EQ(m->LoadPackage("Tol", 2), S_OK);

    struct Case {
        const char* hexa;
        const char* name;
        const char* package;
    };
    // The loading order decides between packages: the identifier that Tol repeats in lower case
    // keeps the element from Piping, which was loaded first. The all-F identifier belongs to Tol
    // because b's Piping.dic was never opened.
    const Case cases[] = {
        {kId1, "Pipe Segment", "Piping"},  // not the later package's Dup
        {"000102030405060708090A0B0C0D0E0F", "Ventil\xc3\xa9", "Piping"},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "Tolerance", "Tol"},  // Piping of b was never read
    };
    for (const Case& c : cases) {
        ASSERT_EQ(m->GetElement(id(c.hexa), object.out()), S_OK) << c.hexa;
        QdmRef<QDMIDicElement> element;
        ASSERT_EQ(QDMIDicQueryElement(object.get(), element.out()), S_OK);
        KVXUnicodeString name, package_name;
        QdmRef<QDMIDicPackage> package;
        ASSERT_EQ(element->GetName(name), S_OK);
        ASSERT_EQ(element->GetPackage(package.out()), S_OK);
        ASSERT_EQ(package->GetName(package_name), S_OK);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(package_name, c.package);
    }
    // A well-formed identifier that no package defines and one of only two bytes both fail.
    EXPECT_LT(m->GetElement(id("0000000000000000000000000000000A"), object.out()), 0);
    EXPECT_LT(m->GetElement(id("0011"), object.out()), 0);
    QdmRef<QDMIDicElement> none;
    EXPECT_LT(QDMIDicQueryElement(nullptr, none.out()), 0);
    QdmRef<QDMIDicPackage> package(KVXCreate<QDMIDicPackage>("Tol"));
    EXPECT_LT(QDMIDicQueryElement(package.get(), none.out()), 0);  // not an element
}

TEST(Dictionary, ManagerNeedsThePathAndAReadableFolder) {
    TempDir a;
    {
        ScopedEnv path("QDM_DICTIONARY_PATH", nullptr);
        QdmRef<QDMIDicMgr> m;
        // Without the variable there is no manager at all, and the reference stays empty.
        EXPECT_LT(GetQDMIDicMgr(m.out()), 0);
        EXPECT_FALSE(m);
    }
    // Here the variable is set, so a manager is given but Init fails: the values are an empty
    // path, two folders that do not exist, and a regular file in place of a folder.
    for (const std::string& value : {std::string(), std::string("/no/such:") + a.file("missing"),
                                    a.write("file", "x")}) {
        ScopedEnv path("QDM_DICTIONARY_PATH", value.c_str());
        auto m = manager();
        EXPECT_LT(m->Init(-1), 0) << value;
        EXPECT_LT(m->LoadPackage("file", 2), 0);
    }
}

TEST(Dictionary, RefusedPackages) {
    TempDir root;
    const std::string dir = root.file("dic");
    root.write("dic/Good.dic", std::string("ELEMENT ") + kId1 + " Good\n");
    // Lies one level above the folder on the path and is well formed, so `../secret` can be
    // refused only for its name.
    root.write("secret.dic", std::string("ELEMENT ") + kId1 + " Outside\n");
    root.write("dic/.hidden.dic", std::string("ELEMENT ") + kId1 + " Hidden\n");
    // A plain open of a FIFO for reading waits for a writer, so a loader that did not check the
    // file type could hang here instead of failing.
    ASSERT_EQ(::mkfifo((dir + "/Fifo.dic").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir + "/Folder.dic").c_str(), 0700), 0);
    const std::string e = std::string("ELEMENT ") + kId1;
    struct Case {
        const char* package;
        std::string text;  // written as the package's file unless empty
    };
    // The empty texts rely on the files made above or on there being none. Skipping 8 characters
    // of e drops `ELEMENT ` and keeps the identifier, so only the keyword's case differs. BadDigit
    // has the full 32 characters but ends in G. `\xc0\xaf` is an overlong UTF-8 form, and Cut
    // stops halfway through a two-byte character.
    const Case cases[] = {
        {"Missing", ""},
        {"../secret", ""},
        {".hidden", ""},
        {"", ""},
        {"Fifo", ""},
        {"Folder", ""},
        {"NoName", e + " \n"},
        {"NoBlank", e + "Name\n"},
        {"ShortId", "ELEMENT 0011 Name\n"},
        {"BadDigit", "ELEMENT 0011223344556677889900AABBCCDDEG Name\n"},
        {"Keyword", "element " + e.substr(8) + " Name\n"},
        {"Twice", e + " A\n" + e + " B\n"},
        {"Control", e + " A\tB\n"},
        {"NotUtf8", e + " Caf\xe9\n"},
        {"Overlong", e + " \xc0\xaf\n"},
        {"Cut", e + " Caf\xc3"},
        {"Garbage", e + " Good\nrubbish\n"},
    };
    ScopedEnv path("QDM_DICTIONARY_PATH", dir.c_str());
    auto m = manager();
    ASSERT_EQ(m->Init(-1), S_OK);
    for (const Case& c : cases) {
        if (!c.text.empty()) root.write(std::string("dic/") + c.package + ".dic", c.text);
        EXPECT_LT(m->LoadPackage(c.package, 2), 0) << c.package;
    }
    // Nothing of a refused package is kept.
    QdmRef<KVXBaseUnknown> object;
    // Files such as Twice and Garbage start with a valid line for this identifier, so finding it
    // here would mean that a package was kept in part. Good then loads under the same manager,
    // showing that earlier refusals do not block it.
    EXPECT_LT(m->GetElement(id(kId1), object.out()), 0);
    EXPECT_EQ(m->LoadPackage("Good", 2), S_OK);
    EXPECT_EQ(m->GetElement(id(kId1), object.out()), S_OK);
}

TEST(Dictionary, FailureHook) {
    TempDir a;
    a.write("P.dic", std::string("ELEMENT ") + kId1 + " E\n");
    ScopedEnv path("QDM_DICTIONARY_PATH", a.str().c_str());
    // Each pass makes one accessor fail while loading and lookup still work, since those are not
    // named in QDM_FAIL.
    for (const char* operation : {"QDMIDicElement.GetPackage", "QDMIDicPackage.GetName", "QDMIDicElement.GetName"}) {
        ScopedEnv fail("QDM_FAIL", operation);
        qdm::qdm_fail_reset();
        auto m = manager();
        ASSERT_EQ(m->Init(-1), S_OK);
        ASSERT_EQ(m->LoadPackage("P", 2), S_OK);
        QdmRef<KVXBaseUnknown> object;
        ASSERT_EQ(m->GetElement(id(kId1), object.out()), S_OK);
        QdmRef<QDMIDicElement> element;
        ASSERT_EQ(QDMIDicQueryElement(object.get(), element.out()), S_OK);
        KVXUnicodeString name;
        QdmRef<QDMIDicPackage> package;
        // The chain stops at the first failure, so package is dereferenced only once GetPackage
        // has filled it.
        const bool ok = element->GetName(name) == S_OK && element->GetPackage(package.out()) == S_OK &&
                        package->GetName(name) == S_OK;
        EXPECT_FALSE(ok) << operation;
    }
    qdm::qdm_fail_reset();
}

}  // namespace
