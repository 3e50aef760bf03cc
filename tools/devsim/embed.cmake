# Turns a text file into a C++ source that holds it as a byte array, so that devsim
# carries the default device registry inside itself.
#   cmake -DINPUT=sim/platform.reg -DOUTPUT=platform_reg.cpp -DSYMBOL=kPlatformReg -P embed.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <cstddef>\n\n"
"namespace devsim {\n"
"extern const char ${SYMBOL}[] = {\n    ${bytes}0x00};\n"
"extern const size_t ${SYMBOL}Size = ${size};\n"
"}  // namespace devsim\n")
