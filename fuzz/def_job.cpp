// DEF and job files read into the launch-options record. The first input byte
// picks the reader (even: DEF file, odd: job file); the rest is the file.
#include "DefFile.h"
#include "FuzzSupport.h"
#include "JobFile.h"
#include "LaunchOptions.h"
#include "Messages.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        SetMessageSink([](std::u16string_view) {});
        // Installation and home folders inside the run's own folder.
        ::setenv("tolv_lib", fuzz_support::Dir().file("lib").c_str(), 1);
        ::unsetenv("HOMEDRIVE");
        ::unsetenv("HOMEPATH");
        return true;
    }();
    (void)ready;
    if (size < 1) return 0;
    const bool job = data[0] & 1;
    const std::string path = fuzz_support::WriteInput(job ? "fuzz.dwj" : "fuzz.def", data + 1, size - 1);
    SLaunchOptions options;
    SCamSettings cam;
    options.camSettings = &cam;
    SetCurrentOptions(&options);
    ResetLaunchOptions();
    if (job)
        ReadJobFile(options, CWideString(path.c_str()));
    else
        ReadDefFile(options, CWideString(path.c_str()));
    CompleteOutputNames(options);
    SetCurrentOptions(nullptr);
    return 0;
}
