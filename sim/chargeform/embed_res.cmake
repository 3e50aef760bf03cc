# Turns a compiled .res image into a C++ source that exports it as a resource library's
# CeResourceImage and CeResourceImageSize (the names ce/resources.h gives).
#   cmake -DINPUT=ChargeForm.res -DOUTPUT=chargeform_res.cpp -P embed_res.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake)
ce_file_bytes(${INPUT} bytes size)
file(WRITE ${OUTPUT}
"// Generated from ${INPUT} by embed_res.cmake; do not edit.\n"
"#include <cstddef>\n\n"
"extern \"C\" __attribute__((visibility(\"default\"), aligned(4))) const unsigned char CeResourceImage[${size}] = {\n    ${bytes}\n};\n"
"extern \"C\" __attribute__((visibility(\"default\"))) const size_t CeResourceImageSize = ${size};\n")
