# Turns a file into a C++ unit defining `const std::string_view NAME`, so the
# console page ships inside the binary. Run as: cmake -DIN=.. -DOUT=.. -DNAME=.. -P embed_file.cmake
file(READ "${IN}" content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR byte_len "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#include <string_view>\nnamespace tunnel {\nstatic const char kData[] = {${bytes} 0};\nextern const std::string_view ${NAME}(kData, ${byte_len});\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
