# Turns a compiled .res image into a C++ source that exports it as a resource library's
# CeResourceImage and CeResourceImageSize (the names ce/resources.h gives).
#   cmake -DINPUT=ChargeForm.res -DOUTPUT=chargeform_res.cpp -P embed_res.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUTPUT}
"// Generated from ${INPUT} by embed_res.cmake; do not edit.\n"
"#include <cstddef>\n\n"
"extern \"C\" __attribute__((visibility(\"default\"), aligned(4))) const unsigned char CeResourceImage[${size}] = {\n    ${bytes}\n};\n"
"extern \"C\" __attribute__((visibility(\"default\"))) const size_t CeResourceImageSize = ${size};\n")
