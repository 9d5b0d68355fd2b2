# The release bundles, made by scripts/bundle (cpack in a configured build):
# Windows, one zip per architecture: PlotBridge-<version>-win32.zip / -win64.zip;
# Linux: PlotBridge-<version>-Linux-x86_64.tar.gz and plotbridge_<version>_amd64.deb.
# Each holds everything `cmake --install` puts in a prefix, both components.
set(CPACK_PACKAGE_NAME PlotBridge)
set(CPACK_PACKAGE_VENDOR PlotBridge)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Shows an image decoder's rasters and curves in a viewer beside it")
set(CPACK_PACKAGE_CONTACT "PlotBridge developers <plotbridge@localhost>")
if(WIN32)
    set(CPACK_GENERATOR ZIP)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(CPACK_SYSTEM_NAME win32)
    else()
        set(CPACK_SYSTEM_NAME win64)
    endif()
else()
    set(CPACK_GENERATOR TGZ DEB)
    set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
    set(CPACK_DEBIAN_PACKAGE_NAME plotbridge)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION devel)
    # pbview's libraries (zlib, the C++ runtime) as Depends.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
