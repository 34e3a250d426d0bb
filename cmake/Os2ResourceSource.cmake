# Writes the C++ source of one resource (run by os2_add_resource at build
# time): INPUT, OUTPUT, MODULE, TYPE, ID. The bytes are kept exactly; one zero
# byte stands behind them, outside the resource's size, so that the array is
# never empty.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the generated file readable and the compiler fast.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
set(name "os2_resource_m${MODULE}_t${TYPE}_i${ID}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.
#include \"os2/platform.h\"

namespace {
alignas(8) const unsigned char kData[${size} + 1] = {
    ${bytes}0x00};

__attribute__((constructor)) void Register_${name}() {
    PlatformRegisterResource(${MODULE}u, ${TYPE}u, ${ID}u, kData, ${size}u);
}
}  // namespace
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
