# Writes a C++ source that holds a resource text file, and the PNG files its
# IMAGE lines name, and a function that reads them into a ui::Resources. Run
# with -DINPUT=... -DOUTPUT=... -DFUNCTION=...
function(ui_hex_array file variable count)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR bytes "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
  set(${variable} "${body}" PARENT_SCOPE)
  set(${count} "${bytes}" PARENT_SCOPE)
endfunction()

ui_hex_array("${INPUT}" body bytes)
get_filename_component(folder "${INPUT}" DIRECTORY)

set(images "")
set(adds "")
set(index 0)
file(STRINGS "${INPUT}" lines REGEX "^[ \t]*[Ii][Mm][Aa][Gg][Ee][ \t]")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[ \t]*[Ii][Mm][Aa][Gg][Ee][ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+\"([^\"]+)\"")
    continue()  # the parser reports the fault
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(path "${CMAKE_MATCH_2}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${folder}/${path}")
  endif()
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${INPUT}: the image ${name} (${path}) does not exist")
  endif()
  ui_hex_array("${path}" ibody ibytes)
  string(APPEND images "const unsigned char kImage${index}[] = {\n${ibody}0};\n")
  string(APPEND adds "    resources.AddImage(\"${name}\", std::vector<std::uint8_t>(kImage${index}, kImage${index} + ${ibytes}));\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"Resources.h\"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {
const unsigned char kText[] = {
${body}0};
${images}}  // namespace

bool ${FUNCTION}(ui::Resources& resources, std::string* error) {
${adds}    return resources.Parse(std::string_view(reinterpret_cast<const char*>(kText), ${bytes}), error);
}
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
