/*
 * Checks that the host values match what gethostname and uname report on the running machine, and
 * that free text comes out with separators and line ends blanked.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

#include "QRNHostInfo.h"
#include "QRNUtilities.h"

TEST(HostInfo, ValuesComeFromTheSystem) {
    QRNHostInfo info;
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(info.GetHostName(), name);
    EXPECT_STREQ(info.GetOSType(), "UNIX");
    EXPECT_EQ(info.GetOSName(), u.sysname);
    EXPECT_EQ(info.GetOSVersion(), u.release);
    EXPECT_EQ(info.GetProcessorType(), u.machine);
}

TEST(Utilities, FormatFreeTextForProgramBlanksSeparatorsAndLineEnds) {
    // A separator is replaced as a whole by one blank, so "a::b:c" with "::" keeps its single
    // colon, while "\r\n" becomes two blanks, one for each character.
    const struct {
        const char* text;
        const char* sep;
        const char* want;
    } cases[] = {
        {"/tmp/a;b", ";", "/tmp/a b"},
        {"a;;b", ";", "a  b"},
        {"line\r\nnext\n", ";", "line  next "},
        {"a::b:c", "::", "a b:c"},
        {"a b", " ", "a b"},
        {"a\nb", "", "a b"},
        {"", ";", ""},
        {"plain", "|", "plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QRNUtilities::FormatFreeTextForProgram(c.text, c.sep), c.want) << c.text << " / " << c.sep;
}
