# Compiles the shell's configuration, its permission file and the page-side
# bridge script into the executable as text, and the window icon as bytes. Parsing them happens on the
# context thread at start-up, so a malformed file ends start-up with status 101.
if(KELO_LOCAL_SERVICES)
  set(KELO_SERVICES local)
else()
  set(KELO_SERVICES release)
endif()

set(_kelo_texts
  config_json      ${CMAKE_SOURCE_DIR}/config/kelo.json
  permissions_json ${CMAKE_SOURCE_DIR}/config/permissions.json
  bridge_js        ${CMAKE_SOURCE_DIR}/src/shell/bridge.js)

set(_body "// Generated from config/ and src/shell/bridge.js; do not edit.\n#include \"shell/compiled_texts.h\"\nnamespace compiled {\n")
set(_deps)
list(LENGTH _kelo_texts _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET _kelo_texts ${_i} _name)
  list(GET _kelo_texts ${_j} _file)
  file(READ ${_file} _text)
  string(APPEND _body "char const* const ${_name} = R\"KELO_TEXT(${_text})KELO_TEXT\";\n")
  list(APPEND _deps ${_file})
endforeach()
string(APPEND _body "char const* const services = \"${KELO_SERVICES}\";\n")
# A file's bytes as `unsigned char const NAME[]` and `NAME_size`.
macro(kelo_embed_bytes name file)
  file(READ ${file} _hex HEX)
  string(LENGTH "${_hex}" _hex_length)
  math(EXPR _size "${_hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _body "unsigned char const ${name}[] = {${_bytes}};\n")
  string(APPEND _body "unsigned long const ${name}_size = ${_size};\n")
  list(APPEND _deps ${file})
endmacro()
# The default window icon: 32 x 32 raw RGBA, drawn by icons/draw.py; and the
# About panel's icon, the 256 x 256 PNG of the same drawing.
kelo_embed_bytes(window_icon_rgba ${CMAKE_SOURCE_DIR}/icons/32x32.rgba)
kelo_embed_bytes(about_icon_png ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png)
string(APPEND _body "}\n")
file(WRITE ${KELO_GEN}/compiled_texts.cpp.new "${_body}")
file(COPY_FILE ${KELO_GEN}/compiled_texts.cpp.new ${KELO_GEN}/compiled_texts.cpp ONLY_IF_DIFFERENT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deps})
set(KELO_CONFIG_SOURCES ${KELO_GEN}/compiled_texts.cpp)
