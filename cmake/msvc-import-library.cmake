# PlotBridge.lib, the import library that MSVC hosts link against, made from
# the .def by lld-link (Debian's lld) beside MinGW's own libPlotBridge.dll.a.
# On i686 a .def name is a C name: the library's symbols carry MSVC's leading
# underscore (_DrawGrayImage, __imp__g_hPlotBridge) while the name a host
# imports is stripped of it again, as the DLL exports it (DrawGrayImage).
find_program(PB_LLD_LINK NAMES lld-link lld-link-14 PATHS /usr/lib/llvm-14/bin
             DOC "lld-link, to make the MSVC import library")

# pb_add_msvc_import_library(target def_file): builds <OUTPUT_NAME>.lib beside
# the target's DLL with it, and records its path in the target's property
# PB_MSVC_IMPORT_LIBRARY (empty without lld-link, after a warning).
function(pb_add_msvc_import_library target def_file)
    if(NOT PB_LLD_LINK)
        message(WARNING "lld-link not found (Debian: lld-14): no MSVC import library for ${target}")
        return()
    endif()
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(machine x86)
    else()
        set(machine x64)
    endif()
    get_target_property(name ${target} OUTPUT_NAME)
    set(library ${CMAKE_CURRENT_BINARY_DIR}/${name}.lib)
    add_custom_command(OUTPUT ${library}
        COMMAND ${PB_LLD_LINK} /nologo /machine:${machine} /def:${def_file} /out:${library}
        DEPENDS ${def_file}
        COMMENT "MSVC import library ${name}.lib (${machine})")
    add_custom_target(${target}_msvc_import_library ALL DEPENDS ${library})
    set_target_properties(${target} PROPERTIES PB_MSVC_IMPORT_LIBRARY ${library})
endfunction()
