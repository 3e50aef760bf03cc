# Turns the front panel's files into a C++ source that holds them as byte arrays, with the
# path each is served at and its content type.
#   cmake "-DFILES=/=panel/index.html=text/html|/panel.js=panel/panel.js=text/javascript"
#         -DOUTPUT=panel_files.cpp -P embed_panel.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake)
string(REPLACE "|" ";" entries "${FILES}")
set(arrays "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  list(GET parts 2 type)
  ce_file_bytes(${file} bytes size)
  string(APPEND arrays "const unsigned char kFile${index}[] = {\n    ${bytes}0x00};\n")
  string(APPEND table "    {\"${url}\", \"${type}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}
"// Generated from tools/devsim/panel at build time; do not edit.\n"
"#include \"panel/panel_files.h\"\n\n"
"namespace devsim {\n"
"namespace {\n${arrays}}  // namespace\n\n"
"const PanelFile kPanelFiles[] = {\n${table}};\n"
"const size_t kPanelFileCount = ${index};\n"
"}  // namespace devsim\n")
