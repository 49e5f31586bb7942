// The settings text file of DEF and job files: parse, look values up, save
// what was read and read the saved file back.
#include "FuzzSupport.h"
#include "Messages.h"
#include "SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        SetMessageSink([](std::u16string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string path = fuzz_support::WriteInput("fuzz.def", data, size);
    const std::string out = fuzz_support::Dir().file("saved.def");
    CSettingsFile file;
    file.SetMessageFlag(size % 2 == 0);
    if (file.Load(CWideString(path.c_str())) != 1) return 0;
    CWideString value;
    file.GetValue(CWideString("DROVANE.WORDS"), value, 0, 1);
    file.GetValue(CWideString("JOB.CL_FILE"), value, 1, 1);
    std::int32_t layer = 0;
    file.FindValue(CWideString("FILES.CL"), value, layer);
    file.SetValue(CWideString("FUZZ.KEY"), CWideString("value"), 1);
    if (file.Save(CWideString(out.c_str()), 1, -1, 0) == 1) {
        CSettingsFile back;
        back.SetMessageFlag(0);
        back.Load(CWideString(out.c_str()));
    }
    return 0;
}
