/*
 * Exercises the reference-counted root class with its class registry, the raising of errors inside
 * a context, and the conversion between seconds and calendar time. A small class tree declared
 * here gives the registry and the error handlers known names, parents and frameworks to report.
 * The counter of destroyed tools is shared by all tests, so a test that reads it sets it to zero
 * first.
 */
#include <gtest/gtest.h>

#include <string>

#include "KVXBaseUnknown.h"
#include "KVXError.h"
#include "KVXSystem.h"
#include "KVXTime.h"

namespace {

int destroyed = 0;

// Its destructor counts, which lets a test tell an object whose count reached zero from one that
// was really destroyed.
class KVXTestTool : public KVXBaseUnknown {
    KVXDeclareClass
public:
    ~KVXTestTool() override { ++destroyed; }
};

// One level further down, so that IsAKindOf has to climb through KVXTestTool to reach
// KVXBaseUnknown.
class KVXTestSubTool : public KVXTestTool {
    KVXDeclareClass
};

class KVXTestDbError : public KVXOutsideError {
    KVXDeclareClass
public:
    using KVXOutsideError::KVXOutsideError;
};

}  // namespace

// The second argument is the parent that Base() and IsAKindOf go by, and the third is the
// framework name that ClassesOfFramework selects on.
KVXImplementClass(KVXTestTool, KVXBaseUnknown, "QuarnTools");
KVXImplementClass(KVXTestSubTool, KVXTestTool, "QuarnTools");
KVXImplementClass(KVXTestDbError, KVXOutsideError, "TestFramework");

namespace {

TEST(KVXBaseUnknownTest, ClassNamesKindOfAndRegistry) {
    KVXTestSubTool tool;
    // The questions go through a reference to the root class, so the answers must come from the
    // object's own class and not from the type of the reference.
    const KVXBaseUnknown& base = tool;
    EXPECT_STREQ(base.GetClassName(), "KVXTestSubTool");
    for (const char* kind : {"KVXTestSubTool", "KVXTestTool", "KVXBaseUnknown"}) EXPECT_TRUE(base.IsAKindOf(kind)) << kind;
    // Only a whole class name in its exact case matches: "kvxtesttool" differs in case and
    // "KVXTestSub" is just the beginning of a name.
    for (const char* other : {"KVXError", "kvxtesttool", "", "KVXTestSub"}) EXPECT_FALSE(base.IsAKindOf(other)) << other;

    const KVXMetaClass* meta = KVXMetaClass::Find("KVXTestTool");
    ASSERT_NE(meta, nullptr);
    // Addresses are compared, because a class has one meta object and Find must return that one,
    // not an equal copy.
    EXPECT_EQ(meta, &KVXTestTool::MetaObject());
    EXPECT_STREQ(meta->FrameworkName(), "QuarnTools");
    EXPECT_EQ(meta->Base(), &KVXBaseUnknown::MetaObject());
    EXPECT_EQ(KVXMetaClass::Find("KVXNoSuchClass"), nullptr);
    EXPECT_NE(KVXMetaClass::Find("KVXOutsideError"), nullptr);
    // The names come sorted, although the parent class is implemented first above.
    EXPECT_EQ(KVXMetaClass::ClassesOfFramework("QuarnTools"), (std::vector<std::string>{"KVXTestSubTool", "KVXTestTool"}));
}

TEST(KVXBaseUnknownTest, LastReleaseDestroysOnlyObjectsOwnedByTheirCount) {
    destroyed = 0;
    // A created object starts with a count of 1 that belongs to the caller: AddRef makes it 2, and
    // the second Release destroys it.
    KVXTestTool* made = KVXCreate<KVXTestTool>();
    EXPECT_EQ(made->AddRef(), 2u);
    EXPECT_EQ(made->Release(), 1u);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(made->Release(), 0u);
    EXPECT_EQ(destroyed, 1);

    {
        // Release must not delete an object that lives on the stack. Its destructor runs once, at
        // the end of the block, which takes the counter from 1 to 2.
        KVXTestTool onStack;
        EXPECT_EQ(onStack.Release(), 0u);  // marked free, still in place
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(KVXBaseUnknownDeathTest, ReleasePastZeroAborts) {
    KVXTestTool tool;
    tool.Release();
    // A death test runs its statement in a child process, so the object here keeps its count of
    // zero for the next check.
    EXPECT_DEATH(tool.Release(), "released once too often");
    EXPECT_DEATH(tool.AddRef(), "AddRef on a released KVXTestTool");
}

TEST(KVXErrorTest, RaisedInsideAContextAndRecognisedByClass) {
    EXPECT_EQ(KVXXHContext::Depth(), 0);
    std::string caught;
    {
        KVXXHContext context;
        try {
            // The handler takes a KVXError reference, yet the checks below see KVXTestDbError, so
            // raising must keep the full class of the error.
            KVXRaise(KVXTestDbError("no such table: T1"));
        } catch (const KVXError& error) {
            EXPECT_TRUE(error.IsAKindOf("KVXOutsideError"));
            EXPECT_TRUE(error.IsAKindOf("KVXTestDbError"));
            EXPECT_FALSE(error.IsAKindOf("KVXInternalError"));
            caught = std::string(error.GetClassName()) + ":" + error.GetMessageText() + ":" + error.what();
        }
    }
    EXPECT_EQ(caught, "KVXTestDbError:no such table: T1:no such table: T1");
    EXPECT_EQ(KVXXHContext::Depth(), 0);

    // A handler that does not take an error raises it again, unchanged.
    KVXXHContext outer;
    // The outer context makes the depth 1 and the inner one 2. The error passes the handler for
    // outside errors, is caught as KVXError and thrown again. Leaving the outer try block destroys
    // the inner context, so the last handler sees depth 1. A bare throw keeps the object and its
    // class, which is why the KVXInternalError handler still matches.
    try {
        KVXXHContext inner;
        EXPECT_EQ(KVXXHContext::Depth(), 2);
        try {
            KVXRaise(KVXInternalError("broken rule"));
        } catch (const KVXOutsideError&) {
            ADD_FAILURE() << "an internal error is not an outside one";
        } catch (const KVXError& error) {
            if (!error.IsAKindOf("KVXOutsideError")) throw;
        }
    } catch (const KVXInternalError& error) {
        EXPECT_EQ(error.GetMessageText(), "broken rule");
        EXPECT_EQ(KVXXHContext::Depth(), 1);
    }
}

TEST(KVXErrorDeathTest, RaisedOutsideEveryContextEndsTheProgram) {
    // With no context on the stack the error cannot be thrown to anyone, so the program exits with
    // a fixed status and names the class, the text and the place of the raise.
    EXPECT_EXIT(KVXRaise(KVXTestDbError("lost connection")), testing::ExitedWithCode(KVXFatalErrorStatus),
                "unhandled KVXTestDbError: lost connection \\(file .*KVXObjectTest.cpp, line [0-9]+\\)");
}

TEST(KVXTimeTest, FromSecondsSince1970) {
    struct Case {
        std::int64_t seconds;
        KVXTime time;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {951782400, {2000, 2, 29, 0, 0, 0}},    // leap day of a century divisible by 400
        {1234567890, {2009, 2, 13, 23, 31, 30}},
        {2147483647, {2038, 1, 19, 3, 14, 7}},  // past a 32-bit count nothing wraps
        {4102444800, {2100, 1, 1, 0, 0, 0}},
        {-1, {1969, 12, 31, 23, 59, 59}},
    };
    for (const auto& c : cases) {
        // Both directions are checked. Times before 1970 must round down: second -1 belongs to the
        // day before, at its second 86399, which is 23:59:59.
        KVXTime t(c.seconds);
        EXPECT_EQ(t, c.time) << c.seconds << ": " << t.GetYear() << "-" << t.GetMonth() << "-" << t.GetDay() << " "
                             << t.GetHour() << ":" << t.GetMinute() << ":" << t.GetSecond();
        EXPECT_EQ(t.SecondsSince1970(), c.seconds);
        EXPECT_FALSE(t.IsZero());
    }
    // A default time has zero in its fields and is not the same as second 0, which is 1 January
    // 1970 and for which IsZero is false.
    KVXTime zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.GetYear() + zero.GetMonth() + zero.GetDay() + zero.GetHour() + zero.GetMinute() + zero.GetSecond(), 0);
}

}  // namespace
