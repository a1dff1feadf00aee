# zolvet_embed_file(<target-var> <symbol> <file> [SIZE n] [SHA256 hex])
# Compiles a file's bytes into a C++ source exposing
#   extern const std::string_view <symbol>;
# The size and digest, when given, are checked at configure time so a
# changed data file fails the build instead of shipping silently.
function(zolvet_embed_file out_var symbol file)
  cmake_parse_arguments(E "" "SIZE;SHA256" "" ${ARGN})
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "embedded file missing: ${file}")
  endif()
  file(SIZE "${file}" size)
  if(E_SIZE AND NOT size EQUAL E_SIZE)
    message(FATAL_ERROR "${file}: expected ${E_SIZE} bytes, found ${size}")
  endif()
  if(E_SHA256)
    file(SHA256 "${file}" digest)
    if(NOT digest STREQUAL E_SHA256)
      message(FATAL_ERROR "${file}: SHA-256 ${digest} does not match ${E_SHA256}")
    endif()
  endif()
  set(src "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
  file(WRITE "${src}.tmp"
    "#include <string_view>\n"
    "namespace zolvet::embedded {\n"
    "static const char data_${symbol}[] = {${body} 0};\n"
    "extern const std::string_view ${symbol};\n"
    "const std::string_view ${symbol}{data_${symbol}, ${size}};\n"
    "}\n")
  file(COPY_FILE "${src}.tmp" "${src}" ONLY_IF_DIFFERENT)
  set(${out_var} "${src}" PARENT_SCOPE)
endfunction()
