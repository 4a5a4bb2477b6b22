# Turns a text file into a C++ source that returns it from a function:
#   cmake -DIN=page.html -DOUT=page.cpp -DFUNC=orvinex::web::panelPage -DHEADER=web/panel_page.hpp -P embed_page.cmake
file(READ "${IN}" bytes HEX)
string(LENGTH "${bytes}" hexLength)
math(EXPR size "${hexLength} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include \"${HEADER}\"\n\nnamespace {\nconst unsigned char kBytes[${size} + 1] = {\n${bytes}0x00};\n}  // namespace\n\nstd::string_view ${FUNC}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n")
