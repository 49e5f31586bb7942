/*
 * Builds the fixed names an installation uses, such as folders, files and registry keys, from a
 * name type and a numeric tool letter. GetInstallName passes both to Name, which picks a helper by
 * type; the helpers combine literals with the environment variables tolv_lib, tolv_dbf and those
 * for the home folder. The environment is read again on each call that needs it, and an unknown
 * type gives an empty text.
 */
#include "InstallNames.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr char16_t kSeparator = u'\\';
// The emu160, kal160 and drs160 literals below spell the number out themselves, so a change here
// has to be made there too.
constexpr std::u16string_view kRelease = u"160";

std::u16string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? NarrowToWide(v) : std::u16string();
}

void AppendSeparator(std::u16string& text) {
    if (text.empty() || text.back() != kSeparator) text.push_back(kSeparator);
}

// The result ends in a separator, so callers append names directly. The default applies only when
// tolv_lib is unset.
std::u16string InstallFolder() {
    const char* lib = std::getenv("tolv_lib");
    std::u16string folder = lib ? NarrowToWide(lib) : std::u16string(u"\\tolv");
    AppendSeparator(folder);
    return folder;
}

// HOMEDRIVE + HOMEPATH as on Windows; on Linux, where neither is set, HOME.
std::u16string HomeFolder() {
    std::u16string home = Env("HOMEDRIVE") + Env("HOMEPATH");
    if (home.empty()) home = Env("HOME");
    // Returned before AppendSeparator, which would turn an empty text into a lone separator.
    if (home.empty()) return {};
    AppendSeparator(home);
    return home;
}

// Letter 1 gives drq160 and letter 6 drb160; letters without a case, such as 2, give drs160.
std::u16string FamilyPrefix(int letter) {
    switch (letter) {
    case 8: return u"emu160";
    case 9:
    case 10: return u"kal160";
    default: break;
    }
    char16_t tool = u's';
    switch (letter) {
    case 1: tool = u'q'; break;
    case 3:
    case 5: tool = u'g'; break;
    case 4: tool = u'l'; break;
    case 6:
    case 7: tool = u'b'; break;
    default: break;
    }
    return std::u16string(u"dr") + tool + std::u16string(kRelease);
}

// The stem does not follow FamilyPrefix: letter 1 gives drs160q.lng although its prefix is drq160,
// and letter 10 falls to drs160s.lng.
std::u16string LanguageFile(int letter) {
    const std::u16string stem = letter == 9 ? u"kal160" : u"drs160";
    switch (letter) {
    case 1: return stem + u"q.lng";
    case 2: return stem + u"qwu.dll";
    case 3: return stem + u"g.lng";
    case 4: return stem + u"l.lng";
    case 5: return stem + u"gwu.dll";
    case 9: return stem + u"k.lng";
    default: return stem + u"s.lng";
    }
}

std::u16string HelpFile(int letter) {
    switch (letter) {
    case 1: return u"pivrahlp.chm";
    case 3:
    case 5: return u"molte.hlp";
    case 6: return FamilyPrefix(letter) + u"c.hlp";
    case 7: return FamilyPrefix(letter) + u"m.hlp";
    default: return {};
    }
}

std::u16string RegistryProfile(int letter) {
    switch (letter) {
    case 1:
    case 3:
    case 9: return u"Interface";
    case 5:
    case 10: return u"Launch";
    default: return {};
    }
}

std::u16string WorkFolder() { return InstallFolder() + u"work" + kSeparator; }

std::u16string Name(int type, int letter) {
    switch (type) {
    case kNameDefaultDatabase: {
        // An empty tolv_dbf counts as unset. With tolv_lib unset as well, the result is
        // \tolv\work\drovane.dbf.
        std::u16string dbf = Env("tolv_dbf");
        return dbf.empty() ? WorkFolder() + u"drovane.dbf" : dbf;
    }
    case kNameInstallFolder:
    case kNameLanguageFolder: return InstallFolder();
    case kNameHomeFolder: return HomeFolder();
    case kNameDefaultDefFile: return u"DRS" + std::u16string(kRelease) + u".DEF";
    case kNameWorkFolder: return WorkFolder();
    case kNameProductWord: return u"DROVANE";
    case kNameLanguageFile: return LanguageFile(letter);
    case kNameDatabaseMagic: return u"DVDB";
    // Empty by design of the table, so callers cannot tell it from an unknown type.
    case kNameLockMode: return {};
    case kNameFamilyPrefix: return FamilyPrefix(letter);
    case kNameRegistryKey: return std::u16string(u"TOLV") + kSeparator + u"DROVANE" + kSeparator + FamilyPrefix(letter);
    case kNameRegistryProfile: return RegistryProfile(letter);
    case kNameWordsFile: return InstallFolder() + u"dwords.dat";
    case kNameInputFormat: return u"APT";
    case kNameHelpFile: return HelpFile(letter);
    default: return {};
    }
}

}  // namespace

CWideString& GetInstallName(CWideString& out, int type, int letter) {
    const std::u16string name = Name(type, letter);
    out.AssignWide(name.data(), static_cast<std::int32_t>(name.size()));
    return out;
}

CWideString GetInstallName(int type, int letter) {
    CWideString out;
    GetInstallName(out, type, letter);
    return out;
}

int GetPlatformCode() { return 1; }

int GetPlatformNumber() {
    const int code = GetPlatformCode();
    // Codes 1 to 4 pass through and others become 0; with the present code the result is 1.
    return code >= 1 && code <= 4 ? code : 0;
}
