/*
 * Looks up the launch panel's messages by number in a fixed table and fills in one argument.
 * FormatLaunchString builds on LoadLaunchString, so an unknown number gives an empty text instead
 * of an error.
 */
#include "LaunchStrings.h"

namespace {

struct Entry {
    std::uint32_t id;
    const char16_t* text;
};

constexpr Entry kEnglish[] = {
    {kStrDefFileError, u"Error: Unable to open DEF file: \"%s\""},
    {kStrKitError, u"Error: Invalid kit interface: \"%s\""},
    {kStrUnknownQualifier, u"Error: Unknown qualifier \"%s\"."},
    {kStrExtraParameter, u"Error: Extra parameter \"%s\"."},
    {kStrMissingKeyword, u"Error: Missing required keyword for qualifier for \"%s\"."},
    {kStrInvalidKeyword, u"Error: Invalid keyword \"%s\"."},
    {kStrLanguageLoadError, u"Error: Unable to load language from:\n %s"},
    {kStrPostsInMemory, u"-- Pivra -- (Posts in Memory)"},
    {kStrModelsInMemory, u"-- Pivra -- (Models in Memory)"},
    {kStrJobFileError, u"Error: Unable to open job file: \"%s\""},
};

}  // namespace

CWideString LoadLaunchString(std::uint32_t id) {
    for (const auto& e : kEnglish)
        if (e.id == id) return CWideString(e.text);
    return CWideString();
}

CWideString FormatLaunchString(std::uint32_t id, const CWideString& argument) {
    CWideString text = LoadLaunchString(id);
    const std::int32_t at = text.Find(CWideString("%s"));
    // A text without the marker, such as 551, comes back whole and the argument is dropped.
    if (at < 0) return text;
    // The 2 skips the marker. The argument itself is not searched, so a "%s" inside a path stays.
    return text.Left(at) + argument + text.Mid(at + 2);
}
