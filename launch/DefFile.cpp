/*
 * Fills SLaunchOptions from a settings file and from the name of the CL file. ReadDefFile
 * overwrites the fields whose keys the file holds, with DefaultLanguage stepping in when no
 * language is known. KitDefPath builds the path of the definition file that belongs to an
 * interface kit. CompleteOutputNames derives the output names and takes their extensions from the
 * camera settings, so it has to run after ReadDefFile if the file's extensions are to count.
 */
#include "DefFile.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "InstallNames.h"
#include "JobFile.h"
#include "SettingsFile.h"

namespace {

bool IsTrimmed(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

bool EqualsNoCase(const CWideString& a, const char* b) { return a.CompareNoCase(CWideString(b)) == 0; }

}  // namespace

// Returns 0 only when a file was named and could not be loaded; an empty name is no error and
// changes nothing. A key that is not found leaves its field as it was, so values set earlier act
// as defaults.
int ReadDefFile(SLaunchOptions& o, const CWideString& defFile) {
    if (defFile.IsEmpty()) return 1;
    CSettingsFile file;
    if (!file.Load(defFile)) return 0;
    // Relative paths in the file are relative to where it was found (the
    // current, home or installation folder), not to the name as given.
    CWideString found = defFile;
    file.GetResolvedPath(found);
    SetBaseFile(found);

    const CWideString block = GetInstallName(kNameProductWord, kLetterLaunchPanel) + ".";
    CWideString v;
    // Each call reuses `v`, so a value has to be taken before the next key is asked for.
    auto get = [&](const char* key) { return file.GetValue(block + key, v, 1, 1) == 1; };

    if (get("WORDS")) o.wordsFile = ResolvePath(v);
    if (get("MBDEF")) o.macrosBefore = ResolvePathList(v);
    if (get("MADEF")) o.macrosAfter = ResolvePathList(v);
    if (get("INPUT_FORMAT")) o.inputFormat = v;
    if (get("INSERT")) o.insertFile = ResolvePath(v);
    // A kit that is already set wins over the file, and the key is not even looked up unless
    // kitUsed is 1.
    if (o.interfaceKit.IsEmpty() && o.kitUsed == 1 && get("INTERFACE_KIT")) o.interfaceKit = v;
    if (get("VERBOSE_START")) {
        v.MakeUpper();
        // Any value other than STEP, in whatever case, gives 1; without the key the detail stays
        // unchanged.
        o.detail = v.Compare(CWideString("STEP")) == 0 ? 0 : 1;
    }
    if (get("BACK")) o.background = EqualsNoCase(v, "TRUE") ? 1 : 0;

    if (SCamSettings* c = o.camSettings) {
        if (get("LANGUAGE")) c->language = v;
        // Tested on the field, not on the key: a language set earlier is kept even when the file
        // names none.
        if (c->language.IsEmpty()) DefaultLanguage(c->language);
        if (get("NULL_INPUT")) c->nullInput = v;
        if (get("CIR_DIR")) c->circleDirection = v;
        if (get("CIRCLES")) c->circles = v;
        if (get("COMMENT")) c->comment = v;
        if (get("INPUT_WIDTH")) c->inputWidth = v;
        if (get("FILE_EXT_PLOT")) c->plotExtension = v;
        // A missing key counts as NO, and any text other than NO switches to the HTML extension,
        // which falls back to "htm".
        CWideString html = get("USE_HTML_NCLIST") ? v : CWideString("NO");
        if (EqualsNoCase(html, "NO")) {
            if (get("FILE_EXT_NCLIST")) c->listingExtension = v;
        } else {
            c->listingExtension = get("HTML_EXT_NCLIST") ? v : CWideString("htm");
        }
        if (get("FILE_EXT_TAPE")) c->tapeExtension = v;
        if (get("FILE_EXT_LOG")) c->logExtension = v;
    }
    return 1;
}

namespace {

// The language of a POSIX locale name ("de_DE.UTF-8", "fr", "C"), by its
// primary language code; nullptr when the text is no locale name.
const char* LanguageOfLocale(const std::string& name) {
    std::size_t letters = 0;
    while (letters < name.size() && std::isalpha(static_cast<unsigned char>(name[letters]))) ++letters;
    // "de_DE.UTF-8" has two letters before the "_" and passes; "german" has six and is rejected,
    // so the caller can use it as a language name. "C.UTF-8" needs its own test because one letter
    // is too few.
    const bool localeName = name == "C" || name == "POSIX" || name.compare(0, 2, "C.") == 0 ||
                            ((letters == 2 || letters == 3) &&
                             (letters == name.size() || name[letters] == '_' || name[letters] == '.' ||
                              name[letters] == '@'));
    if (!localeName) return nullptr;
    const std::string code = name.substr(0, letters);
    if (code == "de") return "german";
    if (code == "fr") return "french";
    if (code == "ja") return "japanese";
    // Reached by every other locale too, so "es_ES" gives "english" and not nullptr.
    return "english";
}

}  // namespace

void DefaultLanguage(CWideString& language) {
    // LANG names the language ("german"); on Linux it usually holds a locale
    // name instead, which stands for the language of its code.
    if (const char* lang = std::getenv("LANG"); lang && *lang) {
        const char* fromLocale = LanguageOfLocale(lang);
        language = CWideString(fromLocale ? fromLocale : lang);
        return;
    }
    // A null second argument only asks for the current locale and does not change it.
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    const char* name = locale ? LanguageOfLocale(locale) : nullptr;
    language = name ? name : "english";
}

CWideString KitDefPath(const CWideString& interfaceKit) {
    const char* lib = std::getenv("tolv_lib");
    CWideString kit(interfaceKit);
    CWideString defName = GetInstallName(kNameDefaultDefFile, kLetterLaunchPanel);
    char path[kKitPathSize];
    const int n = std::snprintf(path, sizeof path, "%s\\kit\\%s\\%s", lib ? lib : "", kit.GetNarrow(),
                                defName.GetNarrow());
    // snprintf returns the length it needed, so a value of at least the buffer size means the path
    // was cut. An empty result is returned then, since a shortened path would name another file.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return CWideString();
    return CWideString(path);
}

// Works from the trimmed CL file name; when that is empty, all output names stay as they are.
void CompleteOutputNames(SLaunchOptions& o) {
    std::u16string base(o.clFile.View());
    while (!base.empty() && IsTrimmed(base.front())) base.erase(base.begin());
    while (!base.empty() && IsTrimmed(base.back())) base.pop_back();
    if (base.empty()) return;
    constexpr auto npos = std::u16string::npos;
    // Positions as signed numbers, -1 when absent.
    auto last = [](const std::u16string& s, char16_t c) {
        const std::size_t at = s.rfind(c);
        return at == npos ? -1L : static_cast<long>(at);
    };
    long d = last(base, u'.');
    const long b = last(base, u'\\'), s = last(base, u'/');
    // A dot counts only after the last separator, so "v1.2/part" loses nothing. "part.cl.3" first
    // loses ".3", then ".cl". Both cuts lie behind the separators, so `b` and `s` remain valid.
    if (d > b && d > s) {
        const std::u16string after = base.substr(static_cast<std::size_t>(d) + 1);
        if (after.find_first_not_of(u"0123456789") == npos) {
            base.resize(static_cast<std::size_t>(d));
            d = last(base, u'.');
        }
        if (d > b && d > s) base.resize(static_cast<std::size_t>(d));
    }
    std::u16string folderPart, namePart = base;
    // A separator at position 0 also splits: a CL file in the root folder
    // ("/part.cl", "\\part.cl") is an absolute name on Linux, and its outputs
    // belong beside it, not in whatever folder the program was started from.
    if (const long sep = std::max(b, s); sep >= 0) {
        folderPart = base.substr(0, static_cast<std::size_t>(sep) + 1);
        namePart = base.substr(static_cast<std::size_t>(sep) + 1);
    }

    SCamSettings* c = o.camSettings;
    // Bit 1 of `state` says that the name was given, bit 2 that its extension was. With neither,
    // "jobs/part.cl" and extension "lst" give "jobs/part.lst"; with the variable set to "out" the
    // result is "out\part.lst".
    auto complete = [&](CWideString& field, std::int32_t state, const char* variable, const CWideString& extension) {
        std::u16string folder;
        if (const char* v = std::getenv(variable); v && *v) folder = NarrowToWide(v) + u"\\";
        std::u16string name;
        if ((state & 1) == 0) {
            // The final dot protects a base name that holds a dot itself: "a.b." becomes "a.b.lst"
            // below, while "a.b" would lose its ".b".
            name = (folder.empty() ? folderPart : folder) + namePart + u".";
        } else {
            name = field.View();
            // A given name that names its own folder keeps it.
            if (name.find_first_of(u"\\/") == npos && !folder.empty()) name = folder + name;
        }
        if ((state & 2) == 0) {
            const std::size_t sep = name.find_last_of(u"\\/:");
            const std::size_t dot = name.rfind(u'.');
            // Keeps the dot and replaces what follows it. A dot in a folder name does not count;
            // such a name gets a new dot at its end.
            if (dot != npos && (sep == npos || dot > sep))
                name.resize(dot + 1);
            else
                name += u".";
            name += extension.View();
        }
        field = CWideString(name.data(), static_cast<std::int32_t>(name.size()));
    };
    const CWideString none;
    if (o.optionsAccepted == 0) {
        // The postprocessor's tape extension wins when it is not empty. Without camera settings
        // the extension is empty and a completed name ends in its dot.
        const CWideString& tapeExtension =
            c ? (c->postTapeExtension.IsEmpty() ? c->tapeExtension : c->postTapeExtension) : none;
        complete(o.tapeFile, o.tapeNameState, "tolv_tap", tapeExtension);
        complete(o.listingFile, o.listingNameState, "tolv_lst", c ? c->listingExtension : none);
        complete(o.plotFile, o.plotNameState, "tolv_lst", c ? c->plotExtension : none);
        complete(o.logFile, o.logNameState, "tolv_lst", c ? c->logExtension : none);
    }
    // Has its own flag, so this name can still be completed when the four above are left alone,
    // and the other way round.
    if (o.vswAccepted == 0) complete(o.vswFile, o.vswNameState, "tolv_lst", c ? c->vswExtension : none);
}
