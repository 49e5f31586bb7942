// drs160gw's command line in qualifier syntax: the program's arguments joined
// into one text, followed by the value of "tolv_param", read by the pre-scan
// and the main pass. The input is the arguments, separated by NUL bytes; the
// part after the first \x01 byte is tolv_param (to its first NUL). No field
// may pass its fixed size and no password may show in the error list.
#include "CommandLine.h"
#include "ErrorList.h"
#include "LaunchOptions.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        ::setenv("tolv_lib", "/opt/tolv", 1);
        for (const char* name : {"tolv_cl", "tolv_lst", "tolv_tap"}) ::unsetenv(name);
        return true;
    }();
    (void)once;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view param;
    const bool hasParam = text.find('\x01') != std::string_view::npos;
    if (hasParam) {
        param = text.substr(text.find('\x01') + 1);
        param = param.substr(0, param.find('\0'));
        text = text.substr(0, text.find('\x01'));
    }
    std::vector<std::string> args;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = std::min(text.find('\0', start), text.size());
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (hasParam)
        ::setenv("tolv_param", std::string(param).c_str(), 1);
    else
        ::unsetenv("tolv_param");

    SLaunchOptions o;
    SCamSettings cam;
    o.camSettings = &cam;
    SetCurrentOptions(&o);
    CErrorList::Instance().Clear();
    ResetQualifierParser();
    SetProgramArguments(args);
    PreScanQualifiers();
    SetQuietExtensions(o);
    int r1 = -1, r2 = -1;
    ParseQualifiers(&r1, &r2);

    for (const CWideString* f : {&o.clFile, &o.postName, &o.pid, &o.tapeFile, &o.listingFile, &o.logFile,
                                 &o.insertFile, &o.dbPassword, &o.interfaceKit})
        if (f->GetLength() > static_cast<int>(kQualifierFieldSize)) std::abort();
    if (o.userParameters.GetLength() > static_cast<int>(kQualifierTextSize)) std::abort();
    if (ProgramArgumentsText() != JoinArguments(args)) std::abort();
    // A password given is never shown among the errors (checked for one of
    // letters and digits, with a digit, that the input holds only once, so
    // that no other token and no fixed text of a message can hold it).
    const std::string password = WideToNarrow(o.dbPassword.View());
    const std::string_view whole(reinterpret_cast<const char*>(data), size);
    const auto first = whole.find(password);
    const bool alnum = std::all_of(password.begin(), password.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (password.size() >= 6 && alnum && password.find_first_of("0123456789") != std::string::npos &&
        first != std::string_view::npos && whole.find(password, first + 1) == std::string_view::npos) {
        const std::string errors = WideToNarrow(CErrorList::Instance().Text().View());
        if (errors.find(password) != std::string::npos) std::abort();
    }
    for (const std::string& a : args) (void)FileBaseName(a);

    SetCurrentOptions(nullptr);
    CErrorList::Instance().Clear();
    ResetQualifierParser();
    SetProgramArguments({});
    return 0;
}
