/*
 * Runs the KVXSpecs catalog functions against real files in temporary folders and compares return
 * codes, in-memory state and the exact bytes saved. Fixture tests run inside one named session: a
 * catalog is created or upgraded there, start-ups, attributes and extensions are added through
 * interface handles, and a save writes the catalog with its companion specs file. Success is 0,
 * and refusals are checked as negative codes. Handles are counted by the library, so a test has to
 * give back what it obtained before the fixture compares the count. The session must be open
 * before a catalog is, and deleting it makes its catalogs unusable.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "KVXSpecs.h"
#include "TempDir.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Tests that delete and recreate the session use this same name, so that TearDown finds the
// session they leave open.
constexpr const char* SessionName = "Velkra_FeatureBuilder_Session";

// Releases a handle at the end of a scope.
template <typename T>
struct Held {
    // Null means nothing to release. A test that releases by hand must also null this, or the
    // destructor releases the handle again.
    T* p = nullptr;
    Held() = default;
    // Takes over the caller's reference without adding one, which suits functions that return a
    // handle the caller must release.
    explicit Held(T* handle) : p(handle) {}
    // A copy would release the same reference a second time, and the library aborts on that.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (p) p->Release();
    }
    T* operator->() const { return p; }
    // For out-parameters. It does not release what p already holds, so pass it while empty or the
    // old reference is lost and TearDown reports it.
    T** out() { return &p; }
    explicit operator bool() const { return p != nullptr; }
};

// Gives a test an open session and checks afterwards that the live handle count is back where it
// began.
class KVXSpecsTest : public testing::Test {
protected:
    void SetUp() override {
        // Counted before the session opens, so the comparison in TearDown is with the state before
        // the test touched the library.
        baseline_ = KVXSpecsLiveHandles();
        ASSERT_EQ(Create_Session(SessionName, session_), 0);
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        // Held objects local to the test body are already destroyed here. The session goes before
        // the count is read, so nothing it might hold is mistaken for a leak.
        Delete_Session(SessionName, 0, 0);
        EXPECT_EQ(KVXSpecsLiveHandles(), baseline_) << "a handle was not released";
    }

    // A catalog with a start-up Base (attributes of every kind), a derived
    // start-up Bolt, an extension Marker and public attributes.
    void fill(KVXICatalog* catalog) {
        // An ASSERT that fails in this helper returns from the helper, not from the calling test,
        // which then goes on with a partly filled catalog.
        ASSERT_EQ(catalog->SetClientId("client-7"), 0);
        Held<KVXISpecObject> base, bolt, marker;
        // The last two arguments become the last two fields of the STARTUP line. The final one
        // decides the DERIVABLE entry: Base passes 1 and is listed, Bolt passes 0 and is not.
        ASSERT_EQ(catalog->CreateStartUp(base.out(), "Base part", "Base", IID_KVXISpecObject, nullptr, 1, 1), 0);
        ASSERT_EQ(catalog->CreateStartUp(bolt.out(), "Bolt\tNLS", "Bolt", IID_KVXISpecObject, "Base", 1, 0), 0);
        // Releases the attribute handle once its default is set. A null attribute ends this lambda
        // alone, so the remaining attributes are still added.
        auto set = [](KVXISpecAttribute* a, auto&& how) {
            ASSERT_NE(a, nullptr);
            how(a);
            a->Release();
        };
        set(base->AddAttribute("Label", 18, 0), [](auto* a) { a->SetDefaultString("50% off\nnow"); });
        set(base->AddAttribute("Count", 28, 1), [](auto* a) { a->SetDefaultInteger(-3); });
        set(bolt->AddAttribute("Locked", 8, 2), [](auto* a) { a->SetDefaultBoolean(true); });
        set(bolt->AddAttribute("Length", 7, "LENGTH", 1), [](auto* a) { a->SetDefaultReal(0.1); });
        set(bolt->AddAttribute("Grade", 10, 0), [](auto* a) {
            // An octet is saved as its number, so 'B' appears as 66 in the expected VALUE line.
            a->SetDefaultOctet('B');
            a->SetPropagation(1);
        });
        set(bolt->AddAttribute("Nut", 23, "NutType", 0), [](auto*) {});
        set(bolt->AddListAttribute("Holes", 25, 28, 0), [](auto*) {});
        set(bolt->AddListAttribute("Parts", 25, 26, "PartType", 2), [](auto*) {});
        // Extensions are not made by the catalog interface itself but by a factory queried from
        // it.
        Held<KVXIExtensionFactory> factory;
        ASSERT_EQ(catalog->QueryInterface(factory.out()), 0);
        ASSERT_EQ(factory->CreateExtension("Marker", "Bolt", marker.out()), 0);
        EXPECT_EQ(marker->GetSuperName(), "FeatExt");
        EXPECT_EQ(marker->GetNLSName(), "Marker");
        Held<KVXILinkableObject> linkable;
        ASSERT_EQ(catalog->QueryInterface(linkable.out()), 0);
        // The link manager is reached in steps: catalog to linkable object, linkable to document,
        // document to manager. Each step yields a handle of its own to release.
        Held<KVXDocument> document(KVXOmbInfraServices::RetrieveDocumentFromLinkable(linkable.p));
        ASSERT_TRUE(document);
        Held<KVXIExtensionLinkManager> links;
        ASSERT_EQ(document->QueryInterface(links.out()), 0);
        // Declaring the same link again succeeds but adds nothing: one EXTDECL line is expected.
        // The extended object comes first and the extension second; the swapped order is refused.
        EXPECT_EQ(links->DeclareExtension(bolt.p, marker.p, "Marks"), 0);
        EXPECT_EQ(links->DeclareExtension(bolt.p, marker.p, "Marks"), 0);  // once
        EXPECT_LT(links->DeclareExtension(marker.p, bolt.p, "Marks"), 0);
        // Repeating the Bolt and Length pair also returns 0 and leaves a single PUBLIC line in the
        // specs file.
        EXPECT_EQ(KVXAddPublicAttributeToFile(catalog, "Base", "Label"), 0);
        EXPECT_EQ(KVXAddPublicAttributeToFile(catalog, "Bolt", "Length"), 0);
        EXPECT_EQ(KVXAddPublicAttributeToFile(catalog, "Bolt", "Length"), 0);
    }

    // Replaced by tests that delete the session and create it again.
    KVXSession* session_ = nullptr;
    int baseline_ = 0;
};

// The exact bytes expected after fill(). Fields are separated by tabs, and an empty field keeps
// its tab. Percent, tab and newline inside a text are written as %25, %09 and %0A, so "50%
// off\nnow" becomes "50%25 off%0Anow". Attributes without a default, such as Nut, have no VALUE
// line. Any change in fill() has to be mirrored here.
const char* const FilledCatalog =
    "KVXFCT 1\n"
    "CLIENTID\tclient-7\n"
    "STARTUP\tBase\tBase part\t\t1\t1\n"
    "ATTR\tBase\tLabel\t18\t\t\t0\t0\n"
    "VALUE\tBase\tLabel\t50%25 off%0Anow\n"
    "ATTR\tBase\tCount\t28\t\t\t1\t0\n"
    "VALUE\tBase\tCount\t-3\n"
    "STARTUP\tBolt\tBolt%09NLS\tBase\t1\t0\n"
    "ATTR\tBolt\tLocked\t8\t\t\t2\t0\n"
    "VALUE\tBolt\tLocked\t1\n"
    "ATTR\tBolt\tLength\t7\t\tLENGTH\t1\t0\n"
    "VALUE\tBolt\tLength\t0.1\n"
    "ATTR\tBolt\tGrade\t10\t\t\t0\t1\n"
    "VALUE\tBolt\tGrade\t66\n"
    "ATTR\tBolt\tNut\t23\t\tNutType\t0\t0\n"
    "ATTR\tBolt\tHoles\t25\t28\t\t0\t0\n"
    "ATTR\tBolt\tParts\t25\t26\tPartType\t2\t0\n"
    "EXTENSION\tMarker\tBolt\n"
    "EXTDECL\tMarker\tBolt\tMarks\n";

// Covers the whole round trip: create, save twice, reopen in a fresh session, read through the
// access interface and save again.
TEST_F(KVXSpecsTest, CreateSaveAndReopenKeepsEverythingByteForByte) {
    TempDir dir;
    std::string path = dir.file("Parts.KVXfct");
    Held<KVXICatalog> catalog;
    ASSERT_EQ(CreateCatalog(path.c_str(), catalog.out()), 0);
    fill(catalog.p);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing written before the save
    ASSERT_EQ(SaveCatalog(catalog.p, path.c_str()), 0) << KVXSpecsLastError();
    EXPECT_EQ(read_file(path), FilledCatalog);
    // Base alone was created with the final flag set, so it is the one DERIVABLE entry; public
    // attributes follow in the order they were added.
    EXPECT_EQ(read_file(dir.file("Parts.KVXSpecs")), "KVXSPECS 1\nDERIVABLE\tBase\nPUBLIC\tBase\tLabel\nPUBLIC\tBolt\tLength\n");
    ASSERT_EQ(SaveCatalog(catalog.p, path.c_str()), 0);
    EXPECT_EQ(read_file(path), FilledCatalog);  // a second save writes the same bytes

    // Reopened in a new session, it reads back what was saved and saves to the same bytes.
    catalog.p->Release();
    // Keeps the destructor from releasing again and leaves the holder empty for the upgrade below.
    catalog.p = nullptr;
    // Deleting the session drops the catalog held in memory, so the upgrade has to rebuild
    // everything from the file.
    ASSERT_EQ(Delete_Session(SessionName, 0, 0), 0);
    ASSERT_EQ(Create_Session(SessionName, session_), 0);
    // The third argument replaces the client id read from the file.
    ASSERT_EQ(UpgradeCatalog(path.c_str(), catalog.out(), "client-8"), 0) << KVXSpecsLastError();
    EXPECT_EQ(catalog->GetClientId(), "client-8");
    Held<KVXISpecObject> bolt;
    ASSERT_EQ(catalog->RetrieveStartUp(bolt.out(), "Bolt"), 0);
    EXPECT_EQ(bolt->GetNLSName(), "Bolt\tNLS");
    EXPECT_EQ(bolt->GetSuperName(), "Base");
    Held<KVXISpecAttrAccess> access;
    ASSERT_EQ(bolt->QueryInterface(access.out()), 0);
    KVXListVal<KVXISpecAttrKey*> keys;
    // Inherited attributes come first, then the start-up's own, in creation order. The keys are
    // handles too and are released one by one further down.
    ASSERT_EQ(access->ListAttrKeys(keys), 0);
    std::vector<std::string> names;
    for (auto* k : keys) names.push_back(k->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"Label", "Count", "Locked", "Length", "Grade", "Nut", "Holes", "Parts"}));
    // This list is indexed from 1: keys[1] is Label, inherited from Base, and keys[8] is Parts.
    EXPECT_EQ(access->GetString(keys[1]), "50% off\nnow");
    EXPECT_EQ(access->GetInteger(keys[2]), -3);
    EXPECT_EQ(access->GetQuality(keys[2]), 1);
    EXPECT_TRUE(access->GetBoolean(keys[3]));
    EXPECT_EQ(access->GetReal(keys[4]), 0.1);
    EXPECT_EQ(KVXSpecGetMagnitude(keys[4]), "LENGTH");
    // An attribute added without a magnitude gives an empty text rather than an error.
    EXPECT_EQ(KVXSpecGetMagnitude(keys[3]), "");
    EXPECT_EQ(access->GetOctet(keys[5]), 'B');
    EXPECT_EQ(access->GetPropagation(keys[5]), 1);
    EXPECT_EQ(access->GetTypeText(keys[6]), "SpecObject:NutType");
    EXPECT_EQ(access->GetTypeText(keys[4]), "real");
    EXPECT_EQ(keys[7]->GetType(), 25);
    // GetType gives the list code 25 for a list, while the type text describes its elements: kind
    // 26 with PartType reads "Component:PartType".
    EXPECT_EQ(access->GetTypeText(keys[8]), "Component:PartType");
    // Nut never received a default, so it has no value, and asking for its object gives null.
    EXPECT_FALSE(access->IsValuated(keys[6]));
    EXPECT_EQ(access->GetSpecObject(keys[6]), nullptr);
    for (auto* k : keys) k->Release();
    ASSERT_EQ(SaveCatalog(catalog.p, path.c_str()), 0);
    std::string reopened = FilledCatalog;
    // Both ids are eight characters long. The id is the one difference expected after reopening,
    // which shows the upgrade loses and reorders nothing.
    reopened.replace(reopened.find("client-7"), 8, "client-8");
    EXPECT_EQ(read_file(path), reopened);
    EXPECT_EQ(read_file(dir.file("Parts.KVXSpecs")), "KVXSPECS 1\nDERIVABLE\tBase\nPUBLIC\tBase\tLabel\nPUBLIC\tBolt\tLength\n");
}

// Each refused creation must return a negative code or a null attribute, and leave the
// out-parameter empty where that is checked.
TEST_F(KVXSpecsTest, CreationRefusals) {
    TempDir dir;
    // Creation refuses a path that is already taken, even by a well-formed catalog; opening that
    // is the upgrade's work.
    std::string existing = dir.write("Old.KVXfct", "KVXFCT 1\n");
    Held<KVXICatalog> refused;
    EXPECT_LT(CreateCatalog(existing.c_str(), refused.out()), 0);
    EXPECT_FALSE(refused);
    EXPECT_LT(CreateCatalog(dir.file("no/such/folder/New.KVXfct").c_str(), refused.out()), 0);
    EXPECT_FALSE(refused);

    Held<KVXICatalog> catalog;
    ASSERT_EQ(CreateCatalog(dir.file("New.KVXfct").c_str(), catalog.out()), 0);
    EXPECT_LT(catalog->SetClientId(""), 0);
    Held<KVXISpecObject> a, again, orphan;
    ASSERT_EQ(catalog->CreateStartUp(a.out(), "A", "A", IID_KVXISpecObject, nullptr, 0, 0), 0);
    // The type name must be unique in the catalog; a different NLS name, "A2", does not help.
    EXPECT_LT(catalog->CreateStartUp(again.out(), "A2", "A", IID_KVXISpecObject, nullptr, 0, 0), 0);
    EXPECT_LT(catalog->CreateStartUp(orphan.out(), "O", "O", IID_KVXISpecObject, "Nowhere", 0, 0), 0);
    EXPECT_FALSE(again);
    EXPECT_FALSE(orphan);

    Held<KVXISpecObject> b;
    // B derives from A and has no attributes of its own, so a clash on B below can come from
    // inheritance alone.
    ASSERT_EQ(catalog->CreateStartUp(b.out(), "B", "B", IID_KVXISpecObject, "A", 0, 0), 0);
    Held<KVXISpecAttribute> x(a->AddAttribute("X", 18, 0));
    ASSERT_TRUE(x);
    // The calls run in order while the table is being built, before the loop checks a result. Code
    // 25 marks a list: it needs the list form, and cannot be the kind of the elements.
    struct Case {
        const char* label;
        KVXISpecAttribute* got;
    } cases[] = {
        {"kind outside the table", b->AddAttribute("Y", 99, 0)},
        {"list code in the single form", b->AddAttribute("Y", 25, 0)},
        {"list of a kind outside the table", b->AddListAttribute("Y", 25, 25, 0)},
        {"list form without the list code", b->AddListAttribute("Y", 18, 18, 0)},
        {"own name taken", a->AddAttribute("X", 28, 0)},
        {"inherited name taken", b->AddAttribute("X", 28, "m", 0)},
        {"empty name", b->AddAttribute("", 18, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, nullptr) << c.label;
        // Gives back a handle that should not exist, so a failed row is not reported a second time
        // as a leak.
        if (c.got) c.got->Release();
    }
    // Only own attributes are removed.
    Held<KVXISpecAttribute> inherited(b->GetAttribute("X"));
    // Looked up through B, but the attribute belongs to A. B therefore refuses to remove it and A
    // accepts the very same handle.
    ASSERT_TRUE(inherited);
    EXPECT_LT(b->RemoveAttribute(inherited.p), 0);
    EXPECT_EQ(a->RemoveAttribute(inherited.p), 0);
    // Once A has dropped it, the name is gone from B as well, although x and inherited still hold
    // handles to the removed attribute.
    Held<KVXISpecAttribute> gone(b->GetAttribute("X"));
    EXPECT_FALSE(gone);

    Held<KVXIExtensionFactory> factory;
    ASSERT_EQ(catalog->QueryInterface(factory.out()), 0);
    Held<KVXISpecObject> e;
    // Extensions share their names with start-ups, so "A" is taken. A null base is accepted, while
    // a base name that cannot be found is refused.
    EXPECT_LT(factory->CreateExtension("A", nullptr, e.out()), 0);
    EXPECT_LT(factory->CreateExtension("E", "Nowhere", e.out()), 0);
    EXPECT_EQ(factory->CreateExtension("E", nullptr, e.out()), 0);
}

// Starts from a hand-written catalog so that it can include a plain MEMBER line, which is listed
// and kept but is not a start-up.
TEST_F(KVXSpecsTest, MembersRemovalAndTheMemberFilter) {
    TempDir dir;
    std::string path = dir.write("M.KVXfct",
                                 "KVXFCT 1\nSTARTUP\tA\tA nls\t\t0\t0\nMEMBER\tSomeManager\nSTARTUP\tB\tB\tA\t0\t0\n"
                                 "STARTUP\tC\tC\t\t0\t0\n");
    Held<KVXICatalog> catalog;
    ASSERT_EQ(UpgradeCatalog(path.c_str(), catalog.out(), "id"), 0) << KVXSpecsLastError();
    Held<KVXIContainer> container;
    ASSERT_EQ(catalog->QueryInterface(container.out()), 0);
    std::vector<KVXISpecObject*> members;
    ASSERT_EQ(container->ListMembers(members), 0);
    std::vector<std::string> seen;
    // Encodes the name and the start-up flag in one text: A gives "A+", SomeManager gives
    // "SomeManager-".
    for (auto* m : members) seen.push_back(std::string(m->GetTypeName()) + (m->IsStartUpOfCatalog() ? "+" : "-"));
    // The catalog's own manager is listed first although the file has no line for it; the others
    // keep the file's order.
    EXPECT_EQ(seen, (std::vector<std::string>{"KVXCatalogManager-", "A+", "SomeManager-", "B+", "C+"}));

    // Returns -2 when the object has no life cycle interface, otherwise the result of the removal
    // itself.
    auto remove = [](KVXISpecObject* m) {
        Held<LifeCycleObject> life;
        if (m->QueryInterface(life.out()) != 0) return -2;
        return life->remove(0);
    };
    EXPECT_EQ(remove(members[0]), -2);  // the manager has no life cycle
    EXPECT_LT(remove(members[1]), 0);   // B derives from A
    // Order matters: A cannot go while B derives from it, so B (index 3) is removed first. The
    // indexes stay valid because the vector is a copy of the list, not a view of it.
    EXPECT_EQ(remove(members[3]), 0);
    EXPECT_EQ(remove(members[1]), 0);
    // The handle still answers after the removal, but no longer as a start-up.
    EXPECT_FALSE(members[1]->IsStartUpOfCatalog());
    for (auto* m : members) m->Release();
    ASSERT_EQ(SaveCatalog(catalog.p, path.c_str()), 0);
    // SomeManager is written back, while the catalog's own manager, listed first above, is not.
    EXPECT_EQ(read_file(path), "KVXFCT 1\nCLIENTID\tid\nMEMBER\tSomeManager\nSTARTUP\tC\tC\t\t0\t0\n");
}

// Uses a library folder on the search path and a separate working folder, to tell apart what is
// found beside the catalog and what is found on the path.
TEST_F(KVXSpecsTest, PrerequisitesOnTheSearchPathAndTheSpecsFunctions) {
    TempDir lib, work;
    lib.write("Std.KVXfct", "KVXFCT 1\nSTARTUP\tScrew\tScrew\t\t1\t1\nATTR\tScrew\tPitch\t7\t\tLENGTH\t0\t0\n");
    lib.write("Std.KVXSpecs", "KVXSPECS 1\nDERIVABLE\tScrew\nPUBLIC\tScrew\tPitch\n");
    lib.write("Other.KVXfct", "KVXFCT 1\n");
    // The first entry names a folder that does not exist, so the lookup has to pass over it and go
    // on to the library after the colon.
    ScopedEnv path("KVXGraphicPath", (work.str() + "/none:" + lib.str()).c_str());

    std::string catalogPath = work.file("Mine.KVXfct");
    {
        // The scope releases these handles before the session is deleted further down.
        Held<KVXICatalog> catalog;
        ASSERT_EQ(CreateCatalog(catalogPath.c_str(), catalog.out()), 0);
        Held<KVXICatalogManager> manager;
        ASSERT_EQ(catalog->QueryInterface(manager.out()), 0);
        Held<KVXIContainer> std1, std2, none;
        ASSERT_EQ(manager->OpenPrerequisiteCatalog(lib.file("Std.KVXfct"), std1.out()), 0);
        // Opening the same prerequisite again succeeds with another handle, but it is listed once.
        ASSERT_EQ(manager->OpenPrerequisiteCatalog(lib.file("Std.KVXfct"), std2.out()), 0);
        EXPECT_LT(manager->OpenPrerequisiteCatalog(lib.file("Missing.KVXfct"), none.out()), 0);
        EXPECT_FALSE(none);
        KVXListValKVXUnicodeString names;
        ASSERT_EQ(manager->ListPrerequisites(names), 0);
        EXPECT_EQ(names, (KVXListValKVXUnicodeString{"Std.KVXfct"}));  // once, by its bare name

        Held<KVXISpecObject> bolt, notThere;
        // The super start-up may come from a prerequisite; attributes such as Pitch are then
        // inherited across catalogs, and their names count as taken.
        ASSERT_EQ(catalog->CreateStartUp(bolt.out(), "Bolt", "Bolt", IID_KVXISpecObject, "Screw", 0, 0), 0);
        EXPECT_LT(catalog->RetrieveStartUp(notThere.out(), "Screw"), 0);  // only this catalog's own
        Held<KVXISpecAttrAccess> access;
        ASSERT_EQ(bolt->QueryInterface(access.out()), 0);
        Held<KVXISpecAttrKey> pitch(access->GetAttrKey("Pitch"));
        ASSERT_TRUE(pitch);
        EXPECT_EQ(KVXSpecGetMagnitude(pitch.p), "LENGTH");
        EXPECT_LT(access->SetReal(pitch.p, 2.0), 0);  // the prerequisite is read only
        Held<KVXISpecAttribute> clash(bolt->AddAttribute("Pitch", 7, 0));
        EXPECT_FALSE(clash);
        ASSERT_EQ(SaveCatalog(catalog.p, catalogPath.c_str()), 0);
    }
    // The prerequisite is stored without its folder, so reopening depends on the search path still
    // being set. No CLIENTID line appears because no id was given.
    EXPECT_EQ(read_file(catalogPath), "KVXFCT 1\nPREREQ\tStd.KVXfct\nSTARTUP\tBolt\tBolt\tScrew\t0\t0\n");
    ASSERT_EQ(Delete_Session(SessionName, 0, 0), 0);
    ASSERT_EQ(Create_Session(SessionName, session_), 0);
    Held<KVXICatalog> again;
    ASSERT_EQ(UpgradeCatalog(catalogPath.c_str(), again.out(), "x"), 0) << KVXSpecsLastError();

    // The specs functions take bare names, found beside the session's catalog, then on the path.
    work.write("Std.KVXSpecs", "KVXSPECS 1\nDERIVABLE\tLocal\n");
    int count = -1;
    // The copy beside the catalog wins over the library's, hence "Local". Once it is removed, the
    // same call falls through to the library and gives "Screw".
    ASSERT_EQ(KVXGetNumberOfDerivableSUFromFile("Std.KVXSpecs", count), 0);
    EXPECT_EQ(count, 1);
    KVXUnicodeString derivable[1];
    ASSERT_EQ(KVXGetDerivableSUFromFile("Std.KVXSpecs", derivable, 1), 0);
    EXPECT_EQ(derivable[0], "Local");
    std::filesystem::remove(work.file("Std.KVXSpecs"));
    ASSERT_EQ(KVXGetDerivableSUFromFile("Std.KVXSpecs", derivable, 1), 0);
    EXPECT_EQ(derivable[0], "Screw");
    ASSERT_EQ(KVXGetNumberOfAttributesFromFile("Std.KVXSpecs", "Screw", count), 0);
    EXPECT_EQ(count, 1);
    // The array may be larger than the number of names; one public attribute is expected here, in
    // the first element.
    KVXUnicodeString attributes[2];
    ASSERT_EQ(KVXGetPublicAttributesFromFile("Std.KVXSpecs", "Screw", attributes, 2), 0);
    EXPECT_EQ(attributes[0], "Pitch");
    // An unknown start-up is not an error: the call succeeds with a count of 0.
    ASSERT_EQ(KVXGetNumberOfAttributesFromFile("Std.KVXSpecs", "Nothing", count), 0);
    EXPECT_EQ(count, 0);
    // Besides a file that is absent, names that are empty or reach outside the searched folders
    // are refused.
    for (const char* bad : {"Missing.KVXSpecs", "../lib/Std.KVXSpecs", "", ".."})
        EXPECT_LT(KVXGetNumberOfDerivableSUFromFile(bad, count), 0) << bad;
    // The header must carry the supported version; 2 is refused even with nothing after it.
    lib.write("Bad.KVXSpecs", "KVXSPECS 2\n");
    EXPECT_LT(KVXGetNumberOfDerivableSUFromFile("Bad.KVXSpecs", count), 0);
}

TEST_F(KVXSpecsTest, SessionsAndWhatTheirDeletionDrops) {
    KVXSession* other = nullptr;
    // A name already in use is refused and leaves the out-parameter untouched at null.
    EXPECT_LT(Create_Session(SessionName, other), 0);
    EXPECT_EQ(other, nullptr);
    EXPECT_LT(Delete_Session("NoSuchSession", 0, 0), 0);

    TempDir dir;
    std::string path = dir.file("Lost.KVXfct");
    Held<KVXICatalog> catalog;
    ASSERT_EQ(CreateCatalog(path.c_str(), catalog.out()), 0);
    Held<KVXISpecObject> a;
    ASSERT_EQ(catalog->CreateStartUp(a.out(), "A", "A", IID_KVXISpecObject, nullptr, 0, 0), 0);
    // The catalog and start-up handles are still held here. They can still be released afterwards,
    // but operations on the catalog fail.
    ASSERT_EQ(Delete_Session(SessionName, 0, 0), 0);
    EXPECT_LT(SaveCatalog(catalog.p, path.c_str()), 0);  // the unsaved catalog went with its session
    Held<KVXISpecObject> b;
    EXPECT_LT(catalog->CreateStartUp(b.out(), "B", "B", IID_KVXISpecObject, nullptr, 0, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    Held<KVXICatalog> none;
    EXPECT_LT(CreateCatalog(dir.file("X.KVXfct").c_str(), none.out()), 0);  // no session open
    // Restores the session that TearDown deletes.
    ASSERT_EQ(Create_Session(SessionName, session_), 0);
}

TEST_F(KVXSpecsTest, SavesAreAtomicAndKeepModes) {
    TempDir dir;
    std::string path = dir.file("S.KVXfct");
    Held<KVXICatalog> catalog;
    ASSERT_EQ(CreateCatalog(path.c_str(), catalog.out()), 0);
    // A file that appears before the first save is never replaced.
    dir.write("S.KVXfct", "someone else's");
    // The path was free at creation, so the check has to be made again at the first save. The
    // refusal also leaves no specs file behind.
    EXPECT_LT(SaveCatalog(catalog.p, path.c_str()), 0);
    EXPECT_EQ(read_file(path), "someone else's");
    EXPECT_FALSE(std::filesystem::exists(dir.file("S.KVXSpecs")));
    std::filesystem::remove(path);
    // With the stray file gone the same catalog saves, and from then on it may replace its own
    // file, as the next save does.
    ASSERT_EQ(SaveCatalog(catalog.p, path.c_str()), 0);
    // Sets a mode that a newly made file would be unlikely to have, so a save that swaps in a new
    // file must carry it over.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(SaveCatalog(catalog.p, path.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A link in place of the specs file is not written through.
    std::string outside = dir.write("outside.txt", "keep");
    // The specs file written by the earlier save has to go first, as a link cannot be created over
    // it.
    std::filesystem::remove(dir.file("S.KVXSpecs"));
    std::filesystem::create_symlink(outside, dir.file("S.KVXSpecs"));
    EXPECT_LT(SaveCatalog(catalog.p, path.c_str()), 0);
    EXPECT_EQ(read_file(outside), "keep");
    // The three entries are S.KVXfct, outside.txt and the link S.KVXSpecs; a leftover temporary
    // file would make four.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);  // no temporary file left
}

TEST_F(KVXSpecsTest, UpgradeKeepsTheReadersRefusal) {
    TempDir dir;
    std::string bad = dir.write("Bad.KVXfct", "KVXFCT 1\nSTARTUP\tA\tA\tMissing\t0\t0\n");
    Held<KVXICatalog> catalog;
    EXPECT_LT(UpgradeCatalog(bad.c_str(), catalog.out(), "id"), 0);
    EXPECT_FALSE(catalog);
    // Messages read path, line, reason. The faulty STARTUP is the second line of the file, hence
    // ":2:".
    EXPECT_EQ(KVXSpecsLastError(), bad + ":2: super start-up \"Missing\" of \"A\" is not there");
    std::string missing = dir.file("Missing.KVXfct");
    EXPECT_LT(UpgradeCatalog(missing.c_str(), catalog.out(), "id"), 0);
    // A file that cannot be opened has no line, so 0 stands in its place. Just the start of the
    // message is compared; rfind with position 0 tests for a prefix.
    EXPECT_EQ(KVXSpecsLastError().rfind(missing + ":0: cannot open", 0), 0u) << KVXSpecsLastError();
    std::filesystem::create_directories(dir.file("Dir.KVXfct"));
    EXPECT_LT(UpgradeCatalog(dir.file("Dir.KVXfct").c_str(), catalog.out(), "id"), 0);
}

TEST_F(KVXSpecsTest, FailSettingReachesEachOperation) {
    TempDir dir;
    std::string existing = dir.write("E.KVXfct", "KVXFCT 1\nSTARTUP\tA\tA\t\t0\t0\n");
    dir.write("E.KVXSpecs", "KVXSPECS 1\nDERIVABLE\tA\n");
    // Applies the comma-separated names while the body runs; the setting ends with the scope, so
    // later calls work again.
    auto with = [&](const char* names, auto&& body) {
        ScopedEnv fail("KVXSPECS_FAIL", names);
        body();
    };
    // The refused deletion must leave the session open, since the blocks below still work in it.
    with("delete_session,create_session", [&] {
        KVXSession* s = nullptr;
        EXPECT_LT(Create_Session("Another", s), 0);
        EXPECT_LT(Delete_Session(SessionName, 0, 0), 0);
    });
    with("create_catalog", [&] {
        Held<KVXICatalog> c;
        EXPECT_LT(CreateCatalog(dir.file("N.KVXfct").c_str(), c.out()), 0);
    });
    with("upgrade_catalog", [&] {
        Held<KVXICatalog> c;
        EXPECT_LT(UpgradeCatalog(existing.c_str(), c.out(), "id"), 0);
    });
    // Opened with no failure set, so the blocks below have a live catalog and start-up whose
    // operations can be made to fail.
    Held<KVXICatalog> catalog;
    ASSERT_EQ(UpgradeCatalog(existing.c_str(), catalog.out(), "id"), 0);
    Held<KVXISpecObject> a;
    ASSERT_EQ(catalog->RetrieveStartUp(a.out(), "A"), 0);
    with("set_client_id,save_catalog,create_startup,create_extension,container,KVXAddPublicAttributeToFile", [&] {
        EXPECT_LT(catalog->SetClientId("x"), 0);
        EXPECT_LT(SaveCatalog(catalog.p, existing.c_str()), 0);
        Held<KVXISpecObject> s;
        EXPECT_LT(catalog->CreateStartUp(s.out(), "B", "B", IID_KVXISpecObject, nullptr, 0, 0), 0);
        Held<KVXIContainer> container;
        // The name "container" makes this one query fail, while the query for the factory on the
        // same catalog succeeds and the failure comes later, from CreateExtension.
        EXPECT_LT(catalog->QueryInterface(container.out()), 0);
        EXPECT_FALSE(container);
        Held<KVXIExtensionFactory> factory;
        ASSERT_EQ(catalog->QueryInterface(factory.out()), 0);
        EXPECT_LT(factory->CreateExtension("X", nullptr, s.out()), 0);
        EXPECT_LT(KVXAddPublicAttributeToFile(catalog.p, "A", "x"), 0);
    });
    // The "qi:" prefix names an interface whose query is to fail, on the catalog as well as on a
    // start-up.
    with("qi:KVXICatalogManager,qi:KVXISpecAttrAccess,qi:LifeCycleObject", [&] {
        Held<KVXICatalogManager> manager;
        EXPECT_LT(catalog->QueryInterface(manager.out()), 0);
        Held<KVXISpecAttrAccess> access;
        EXPECT_LT(a->QueryInterface(access.out()), 0);
        Held<LifeCycleObject> life;
        EXPECT_LT(a->QueryInterface(life.out()), 0);
        Held<KVXIExtensionFactory> factory;
        EXPECT_EQ(catalog->QueryInterface(factory.out()), 0);  // only the named ones fail
    });
    with("KVXGetNumberOfDerivableSUFromFile,KVXGetDerivableSUFromFile,KVXGetNumberOfAttributesFromFile,"
         "KVXGetPublicAttributesFromFile",
         [&] {
             int count = 0;
             KVXUnicodeString names[1];
             EXPECT_LT(KVXGetNumberOfDerivableSUFromFile("E.KVXSpecs", count), 0);
             EXPECT_LT(KVXGetDerivableSUFromFile("E.KVXSpecs", names, 1), 0);
             EXPECT_LT(KVXGetNumberOfAttributesFromFile("E.KVXSpecs", "A", count), 0);
             EXPECT_LT(KVXGetPublicAttributesFromFile("E.KVXSpecs", "A", names, 1), 0);
         });
    // The same file and catalog work once the setting is gone, so the failures above left no
    // lasting state.
    int count = 0;
    EXPECT_EQ(KVXGetNumberOfDerivableSUFromFile("E.KVXSpecs", count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(catalog->SetClientId("x"), 0);
}

// Stands outside the fixture with a session of its own. GoogleTest runs suites whose names end in
// DeathTest ahead of the others.
TEST(KVXSpecsHandleDeathTest, ASecondReleaseOfAHandleAborts) {
    KVXSession* session = nullptr;
    ASSERT_EQ(Create_Session("DeathSession", session), 0);
    TempDir dir;
    // A raw pointer, because Held would release the handle once more at the end of the scope.
    KVXICatalog* catalog = nullptr;
    ASSERT_EQ(CreateCatalog(dir.file("D.KVXfct").c_str(), &catalog), 0);
    int live = KVXSpecsLiveHandles();
    // Release returns the references left, so 0 means this was the last one.
    EXPECT_EQ(catalog->Release(), 0u);
    EXPECT_EQ(KVXSpecsLiveHandles(), live - 1);
    // The statement runs in a child process, so the abort does not end the test program and the
    // session can still be deleted below.
    EXPECT_DEATH(catalog->Release(), "released once too often");
    Delete_Session("DeathSession", 0, 0);
}

}  // namespace
