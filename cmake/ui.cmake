# Builds the page with Vite (when its sources changed) and embeds the output.
set(KELO_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(KELO_UI_DIST ${CMAKE_BINARY_DIR}/ui-dist)
file(GLOB_RECURSE _ui_sources CONFIGURE_DEPENDS
  ${KELO_UI_DIR}/*.ts ${KELO_UI_DIR}/*.tsx ${KELO_UI_DIR}/*.css ${KELO_UI_DIR}/*.html
  ${KELO_UI_DIR}/*.png ${KELO_UI_DIR}/*.svg)
list(FILTER _ui_sources EXCLUDE REGEX "/node_modules/|/dist/|\\.test\\.tsx?$|/test/")
add_custom_command(
  OUTPUT ${KELO_UI_DIST}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${KELO_UI_DIST}
  COMMAND ${CMAKE_COMMAND} -E env KELO_SERVICES=${KELO_SERVICES} npm run --silent build
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${KELO_UI_DIR}/dist ${KELO_UI_DIST}
  DEPENDS ${_ui_sources} ${KELO_UI_DIR}/package.json ${KELO_UI_DIR}/vite.config.ts ${CMAKE_SOURCE_DIR}/config/kelo.json
  WORKING_DIRECTORY ${KELO_UI_DIR}
  COMMENT "Building the page"
  VERBATIM)
set(KELO_EMBEDDED_CPP ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
add_custom_command(
  OUTPUT ${KELO_EMBEDDED_CPP}
  COMMAND embed_gen ${KELO_UI_DIST} ${KELO_EMBEDDED_CPP}
  DEPENDS embed_gen ${KELO_UI_DIST}/index.html
  COMMENT "Embedding the page"
  VERBATIM)
