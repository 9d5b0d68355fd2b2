# Writes a C++ source holding the viewer page's files as byte arrays, so that
# pbview serves them without reading anything at run time.
#   cmake -DOUTPUT=page_files.cpp -DDIR=viewer/page -DFILES="index.html;a.js" -P embed_page.cmake
# index.html is served at "/", every other file at "/<name>".
set(entries "")
set(arrays "")
set(n 0)
foreach(name IN LISTS FILES)
    file(READ "${DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
           "\\1\n" bytes "${bytes}")
    string(APPEND arrays "const unsigned char file_${n}[] = {\n${bytes}0};\n")
    if(name STREQUAL "index.html")
        set(path "/")
    else()
        set(path "/${name}")
    endif()
    if(name MATCHES "\\.html$")
        set(type "text/html; charset=utf-8")
    elseif(name MATCHES "\\.js$")
        set(type "text/javascript; charset=utf-8")
    elseif(name MATCHES "\\.css$")
        set(type "text/css; charset=utf-8")
    else()
        set(type "application/octet-stream")
    endif()
    string(APPEND entries "    {\"${path}\", \"${type}\", file_${n}, ${size}},\n")
    math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUTPUT}" "// Generated from viewer/page by cmake/embed_page.cmake: do not edit.
#include \"server/http/web.h\"

namespace server {
namespace {
${arrays}} // namespace

const PageFile page_files[] = {
${entries}};
const size_t page_file_count = ${n};

} // namespace server
")
