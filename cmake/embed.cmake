# Writes IN as a C++ string constant named SYMBOL into OUT (kivo_embed_js).
# Every byte becomes a \xNN escape, so any text (UTF-8 included) survives.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${content}")
# One source line per 32 bytes keeps compilers and diffs happy.
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){32})" "\\1\"\n\"" escaped "${escaped}")
file(WRITE ${OUT}
  "#include <cstddef>\n"
  "extern const char ${SYMBOL}[];\n"
  "extern const std::size_t ${SYMBOL}_size;\n"
  "const char ${SYMBOL}[] =\n\"${escaped}\";\n"
  "const std::size_t ${SYMBOL}_size = ${size};\n")
