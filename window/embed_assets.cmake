# Bundles the page into a C++ source, so the server answers from memory and
# nothing of a request ever reaches the file system.
#
#   cmake -DWEB_DIR=<window/web> -DOUTPUT=<file.cpp> -P embed_assets.cmake
#
# The chart library comes from WEB_DIR/node_modules, installed from the lock
# file by scripts/setup-web.sh. When it is missing the build fails and names
# that command.

if(NOT WEB_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "embed_assets.cmake needs -DWEB_DIR=... and -DOUTPUT=...")
endif()

set(uplot_dir ${WEB_DIR}/node_modules/uplot)
# Address and file; the content type follows from the file's extension.
set(assets
  "/|${WEB_DIR}/index.html"
  "/assets/columns.js|${WEB_DIR}/columns.js"
  "/assets/page.js|${WEB_DIR}/page.js"
  "/assets/page.css|${WEB_DIR}/page.css"
  "/assets/uPlot.iife.min.js|${uplot_dir}/dist/uPlot.iife.min.js"
  "/assets/uPlot.min.css|${uplot_dir}/dist/uPlot.min.css"
  "/assets/uPlot.LICENSE.txt|${uplot_dir}/LICENSE")

set(body "")
set(table "")
set(index 0)
foreach(entry IN LISTS assets)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 address)
  list(GET parts 1 file)
  if(file MATCHES "\\.html$")
    set(type "text/html")
  elseif(file MATCHES "\\.js$")
    set(type "text/javascript")
  elseif(file MATCHES "\\.css$")
    set(type "text/css")
  else()
    set(type "text/plain")
  endif()
  string(APPEND type "; charset=utf-8")
  if(EXISTS ${file})
    file(READ ${file} hex HEX)
  elseif(file MATCHES "node_modules")
    message(FATAL_ERROR "${file} not found: the live page's chart library is not installed.\n"
                        "Run: bash scripts/setup-web.sh\n(it installs the npm packages of window/web), then build again.")
  else()
    message(FATAL_ERROR "${file} not found")
  endif()
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Forty bytes a line keep the generated file readable by tools.
  set(bytes "")
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 80 line)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," line "${line}")
    string(APPEND bytes "${line}\n")
    math(EXPR offset "${offset} + 80")
  endwhile()
  string(APPEND body "const unsigned char kAsset${index}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${address}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(kAsset${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(source "// Made by window/embed_assets.cmake from window/web; not to be edited.
#include \"window/assets.h\"

namespace kestrin::window {
namespace {

${body}
const Asset kAssets[] = {
${table}};

}  // namespace

std::span<const Asset> Assets() { return kAssets; }

}  // namespace kestrin::window
")

# Rewrite only on change, so an unchanged page recompiles nothing.
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
  if(old STREQUAL source)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${source}")
