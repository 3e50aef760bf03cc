# What the build's embedding scripts share (each runs as cmake -P):
#   include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/embed_bytes.cmake)
#   ce_file_bytes(${INPUT} bytes size)   # "0x57,0x69,...", sixteen a line; the byte count
function(ce_file_bytes file bytes_var size_var)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
  set(${bytes_var} "${bytes}" PARENT_SCOPE)
  set(${size_var} ${size} PARENT_SCOPE)
endfunction()
