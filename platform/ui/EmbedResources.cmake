# Writes a C++ source that holds a resource text file and a function that
# reads it into a ui::Resources. Run with -DINPUT=... -DOUTPUT=... -DFUNCTION=...
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" length)
math(EXPR bytes "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"Resources.h\"

#include <string>
#include <string_view>

namespace {
const unsigned char kText[] = {
${body}0};
}  // namespace

bool ${FUNCTION}(ui::Resources& resources, std::string* error) {
    return resources.Parse(std::string_view(reinterpret_cast<const char*>(kText), ${bytes}), error);
}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
