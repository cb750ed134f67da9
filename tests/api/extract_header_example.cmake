# Writes the streaming example of the public header's opening comment (its
# first run of lines indented as code, " *     ") to OUTPUT as plain C, so
# that the example test compiles exactly what the header prints.
# Usage: cmake -DHEADER=include/korvel.h -DOUTPUT=example.inc -P extract_header_example.cmake
file(READ "${HEADER}" text)
string(REGEX MATCH "\n \\*     [^\n]*(\n \\*     [^\n]*)*" block "${text}")
if(NOT block MATCHES "korvel_stream_start")
  message(FATAL_ERROR "no streaming example in ${HEADER}")
endif()
string(REGEX REPLACE "\n \\*     " "\n" block "${block}")
file(WRITE "${OUTPUT}" "/* The streaming example of ${HEADER}, written by the build. */${block}\n")
