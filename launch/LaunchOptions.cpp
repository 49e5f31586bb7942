/*
 * Keeps one launch-options record as the current one and turns numbered option codes with their
 * texts into values in its fields. SetCurrentOptions has to name the record first; until then
 * ResetLaunchOptions and ApplyLaunchOption do nothing. Defaults belong before the options, since a
 * reset overwrites what earlier codes stored. A verbose flag and two list switches live outside
 * the record and carry meaning from one option to the next. Copying and the quiet extensions work
 * on the records passed to them instead.
 */
#include "LaunchOptions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ErrorList.h"
#include "InstallNames.h"
#include "LaunchStrings.h"
#include "CommandLine.h"

namespace {

// Borrowed, not owned: nothing here frees the record, so it has to stay alive for as long as it is
// the current one.
SLaunchOptions* g_current = nullptr;
// Set by code 10 so that a later code 9 leaves detail alone. In the other order code 10 overwrites
// the 2 that code 9 stored, so both orders end with the same detail.
bool g_verbose = false;
// Each switch turns true at the first append to its list. ResetLaunchOptions leaves both alone;
// ResetMacroListSwitches clears them.
bool g_macrosBeforeReplaced = false;
bool g_macrosAfterReplaced = false;

// The view ends at the first zero byte or at length, whichever comes first: "ab", a zero and "cd"
// with length 5 give "ab". It points into the caller's buffer, so it must not outlive it.
std::string_view Text(const char* text, std::int32_t length) {
    if (!text || length <= 0) return {};
    const void* zero = std::memchr(text, 0, static_cast<std::size_t>(length));
    return {text, zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - text)
                       : static_cast<std::size_t>(length)};
}

void Assign(CWideString& field, std::string_view text) {
    field.AssignNarrow(text.data(), static_cast<std::int32_t>(text.size()));
}

// "out" gives 1 and "out.tap" gives 1 | 2 = 3. An empty name leaves the earlier state in place.
void SetNameState(std::int32_t& state, const CWideString& name) {
    if (name.IsEmpty()) return;
    state = name.Find('.') >= 0 ? (kNameGiven | kNameHasDot) : kNameGiven;
}

// Matches either case; lower must be a lowercase ASCII letter, as 's' - 'a' + 'A' yields 'S'.
bool HasLetter(std::string_view text, char lower) {
    return std::any_of(text.begin(), text.end(), [lower](char c) {
        return c == lower || c == static_cast<char>(lower - 'a' + 'A');
    });
}

// Case-sensitive and only a prefix test: "TRUE1" passes, "true" and "TRU" do not.
bool BeginsWithTrue(std::string_view text) { return text.substr(0, 4) == "TRUE"; }

// A leading decimal integer as the C library reads it; no digits give 0.
std::int32_t Decimal(std::string_view text) {
    // strtoll needs a terminating zero, which a view does not promise.
    const std::string copy(text);
    errno = 0;
    const long long v = std::strtoll(copy.c_str(), nullptr, 10);
    // Out-of-range numbers stick at the limit instead of wrapping: "3000000000" becomes
    // 2147483647.
    return static_cast<std::int32_t>(std::clamp<long long>(v, INT32_MIN, INT32_MAX));
}

// The first text replaces whatever the list held, later ones are added: a list "x" given "a" and
// then "b" becomes "a,b".
void AppendToList(CWideString& list, bool& replaced, std::string_view text) {
    if (!replaced) {
        list.Empty();
        replaced = true;
    }
    // Testing the list rather than the switch avoids a leading comma when the first text was
    // empty.
    if (!list.IsEmpty()) list += ',';
    list += CWideString(text.data(), static_cast<std::int32_t>(text.size()));
}

// Problems go into the shared error list; the caller of ApplyLaunchOption still gets 0.
void CollectMessage(std::uint32_t resource, std::string_view text) {
    CErrorList::Instance().AppendError(
        FormatLaunchString(resource, CWideString(text.data(), static_cast<std::int32_t>(text.size()))));
}

}  // namespace

void SetCurrentOptions(SLaunchOptions* options) { g_current = options; }

SLaunchOptions* CurrentOptions() { return g_current; }

void ResetMacroListSwitches() { g_macrosBeforeReplaced = g_macrosAfterReplaced = false; }

// Not a full clear: fields not set here, such as the CL file, the macro lists and background, keep
// their values. Attach camSettings beforehand, or its defaults are skipped.
void ResetLaunchOptions() {
    SLaunchOptions* o = g_current;
    if (!o) return;
    g_verbose = false;
    GetInstallName(o->dbFile, kNameDefaultDatabase, kLetterLaunchPanel);
    GetInstallName(o->wordsFile, kNameWordsFile, kLetterLaunchPanel);
    GetInstallName(o->inputFormat, kNameInputFormat, kLetterLaunchPanel);
    o->detail = o->showOriginal = o->showLookAhead = o->quiet = 0;
    o->traceCl = o->traceErrors = o->traceMacros = o->traceBaMacros = 0;
    o->debugErrorFile = o->noVm = o->noDebug = 0;
    o->kitUsed = 1;
    if (SCamSettings* c = o->camSettings) {
        c->plotExtension = "bkp";
        c->listingExtension = "lst";
        c->tapeExtension = "tap";
        c->logExtension = "log";
        c->vswExtension = "vsw";
        c->camCustomized = c->postGiven = c->doNotSaveDbNames = c->parentWindow = 0;
    }
    o->simulation = 0;
    o->tapeNameState = o->listingNameState = o->plotNameState = o->logNameState = o->vswNameState = 0;
    o->optionsAccepted = o->kitAccepted = o->vswAccepted = 0;
}

// Copies just the fields in the two tables. The name states and accepted flags are in neither, so
// the destination keeps its own.
SLaunchOptions& CopyLaunchOptions(SLaunchOptions& d, const SLaunchOptions& s) {
    if (&d == &s) return d;
    CWideString SLaunchOptions::*const strings[] = {
        &SLaunchOptions::modelDbFile, &SLaunchOptions::modelName,    &SLaunchOptions::vmPlayer,
        &SLaunchOptions::jobFile,     &SLaunchOptions::dbPassword,   &SLaunchOptions::clFile,
        &SLaunchOptions::dbFile,      &SLaunchOptions::postName,     &SLaunchOptions::pid,
        &SLaunchOptions::tapeFile,    &SLaunchOptions::listingFile,  &SLaunchOptions::wordsFile,
        &SLaunchOptions::plotFile,    &SLaunchOptions::logFile,      &SLaunchOptions::macrosBefore,
        &SLaunchOptions::macrosAfter, &SLaunchOptions::inputFormat,  &SLaunchOptions::insertFile,
        &SLaunchOptions::defFile,     &SLaunchOptions::vswFile,      &SLaunchOptions::userParameters,
        &SLaunchOptions::interfaceKit, &SLaunchOptions::verifyOption,
    };
    // Guards the table's length only; a field newly added to the record goes uncopied until it is
    // listed here and the count raised.
    static_assert(std::size(strings) == 23);
    for (auto field : strings) d.*field = s.*field;
    std::int32_t SLaunchOptions::*const words[] = {
        &SLaunchOptions::reservedA,     &SLaunchOptions::detail,        &SLaunchOptions::traceCl,
        &SLaunchOptions::traceErrors,   &SLaunchOptions::traceMacros,   &SLaunchOptions::traceBaMacros,
        &SLaunchOptions::createLog,     &SLaunchOptions::showOriginal,  &SLaunchOptions::showLookAhead,
        &SLaunchOptions::quiet,         &SLaunchOptions::noDebug,       &SLaunchOptions::kitUsed,
        &SLaunchOptions::background,    &SLaunchOptions::simulation,    &SLaunchOptions::traceActions,
        &SLaunchOptions::reservedB,     &SLaunchOptions::debugErrorFile, &SLaunchOptions::noVm,
    };
    static_assert(std::size(words) == 18);
    for (auto field : words) d.*field = s.*field;
    // Copies the pointer, so both records then share one settings block and a change through
    // either shows in both.
    d.camSettings = s.camSettings;
    return d;
}

int ApplyLaunchOption(int code, const char* rawText, std::int32_t length) {
    SLaunchOptions* o = g_current;
    if (!o) return 0;
    SCamSettings* c = o->camSettings;
    const std::string_view text = Text(rawText, length);
    switch (code) {
        case 2: Assign(o->clFile, text); break;
        case 3:
            Assign(o->postName, text);
            if (c) c->postGiven = 1;
            break;
        case 4: Assign(o->pid, text); break;
        case 5: Assign(o->plotFile, text); SetNameState(o->plotNameState, o->plotFile); break;
        case 6: Assign(o->listingFile, text); SetNameState(o->listingNameState, o->listingFile); break;
        case 7: Assign(o->tapeFile, text); SetNameState(o->tapeNameState, o->tapeFile); break;
        case 8: Assign(o->dbFile, text); break;
        case 9:
            o->quiet = 1;
            if (!g_verbose) o->detail = 2;
            break;
        case 10:
            // Clears the 2 a preceding code 9 may have left; only the letter p raises it to 1
            // again. The two show flags are switched on here but never off.
            o->detail = 0;
            g_verbose = true;
            if (HasLetter(text, 's')) o->showOriginal = 1;
            if (HasLetter(text, 'l')) o->showLookAhead = 1;
            if (HasLetter(text, 'p')) o->detail = 1;
            break;
        case 11:
            AppendToList(o->macrosBefore, g_macrosBeforeReplaced, text);
            // Codes 11, 12, 17, 19 and 21 all raise this flag, when a settings block is attached.
            if (c) c->camCustomized = 1;
            break;
        case 12:
            AppendToList(o->macrosAfter, g_macrosAfterReplaced, text);
            if (c) c->camCustomized = 1;
            break;
        case 13:
            o->createLog = 1;
            Assign(o->logFile, text);
            SetNameState(o->logNameState, o->logFile);
            break;
        case 14: o->debugErrorFile = 1; break;
        case 15: Assign(o->defFile, text); break;
        case 16:
            // Given letters rewrite all four switches, so "ce" turns CL and error tracing on and
            // the other two off. An empty text turns on CL tracing and leaves the rest as they
            // were.
            if (!text.empty()) {
                o->traceCl = HasLetter(text, 'c');
                o->traceErrors = HasLetter(text, 'e');
                o->traceMacros = HasLetter(text, 'm');
                o->traceBaMacros = HasLetter(text, 'h');
            } else {
                o->traceCl = 1;
            }
            break;
        case 17:
            Assign(o->inputFormat, text);
            if (c) c->camCustomized = 1;
            break;
        // The sense is inverted: "TRUE" stores 0, anything else, even an empty text, stores 1.
        // Code 24 works alike.
        case 18: o->noVm = BeginsWithTrue(text) ? 0 : 1; break;
        case 19:
            Assign(o->insertFile, text);
            if (c) c->camCustomized = 1;
            break;
        case 20: Assign(o->dbPassword, text); break;
        case 21:
            Assign(o->wordsFile, text);
            if (c) c->camCustomized = 1;
            break;
        case 22: Assign(o->verifyOption, text); break;
        case 23: Assign(o->vswFile, text); SetNameState(o->vswNameState, o->vswFile); break;
        case 24: o->noDebug = BeginsWithTrue(text) ? 0 : 1; break;
        case 25: Assign(o->userParameters, text); break;
        case 26:
            // An empty text is a choice of its own here: it switches off the kit that the defaults
            // switch on.
            if (!text.empty()) {
                Assign(o->interfaceKit, text);
                o->kitUsed = 1;
            } else {
                o->interfaceKit.Empty();
                o->kitUsed = 0;
            }
            break;
        case 29: Assign(o->modelDbFile, text); break;
        case 30:
            Assign(o->modelName, text);
            // An empty name does not take back a simulation already switched on.
            if (!text.empty()) o->simulation = 1;
            break;
        case 31: Assign(o->jobFile, text); break;
        case 32: Assign(o->vmPlayer, text); break;
        case 33: o->background = 1; break;
        case 50: CollectMessage(kStrUnknownQualifier, text); break;
        case 51: CollectMessage(kStrExtraParameter, text); break;
        case 52: CollectMessage(kStrMissingKeyword, text); break;
        case 53: CollectMessage(kStrInvalidKeyword, text); break;
        case 100:
            if (c) c->parentWindow = Decimal(text);
            break;
        case 101:
            if (c) c->memoryDatabase = Decimal(text);
            break;
        default: break;  // the whole text (code 1) and unused codes
    }
    return 0;
}

// The parser's fields are fixed-width and blank-padded, without a terminating zero. Both are
// blanked first, so they stay blank unless quiet is 1 and settings exist.
void SetQuietExtensions(const SLaunchOptions& options) {
    DefaultExtensionFields& f = ParserDefaultExtensions();
    std::memset(f.plot, ' ', sizeof f.plot);
    std::memset(f.list, ' ', sizeof f.list);
    if (options.quiet != 1 || !options.camSettings) return;
    CWideString plot(options.camSettings->plotExtension), list(options.camSettings->listingExtension);
    const char* p = plot.GetNarrow();
    // Copies no more than the field holds: a longer extension is cut, a shorter one keeps its
    // trailing blanks.
    std::memcpy(f.plot, p, std::min(std::strlen(p), sizeof f.plot));
    const char* l = list.GetNarrow();
    std::memcpy(f.list, l, std::min(std::strlen(l), sizeof f.list));
}
