// KX7OLTIE: writes TIE_<I>.h, the TIE binding macros of interface <I>, from
// its preprocessed declarations in TIE_<I>.i.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace tiegen {

// One whole run. args[0] is the program's path, the rest its arguments;
// every file is read and written in `workdir`; the progress lines go to
// `out`, the diagnostics to `err`. Returns the exit status (0, 1 or 5).
int RunTieGenerator(const std::vector<std::string>& args, const std::filesystem::path& workdir, std::ostream& out,
                    std::ostream& err);

}  // namespace tiegen
