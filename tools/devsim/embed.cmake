# Turns a text file into a C++ source that holds it as a byte array, so that devsim
# carries the default device registry inside itself.
#   cmake -DINPUT=sim/platform.reg -DOUTPUT=platform_reg.cpp -DSYMBOL=kPlatformReg -P embed.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake)
ce_file_bytes(${INPUT} bytes size)
file(WRITE ${OUTPUT}
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <cstddef>\n\n"
"namespace devsim {\n"
"extern const char ${SYMBOL}[] = {\n    ${bytes}0x00};\n"
"extern const size_t ${SYMBOL}Size = ${size};\n"
"}  // namespace devsim\n")
