# What `cmake --install` puts in a prefix, by component:
#   library: PlotBridge (libPlotBridge.so.0 with its links, or PlotBridge.dll
#            with libPlotBridge.dll.a, PlotBridge.lib and PlotBridge.def), the
#            two headers, the CMake package (find_package(PlotBridge) gives
#            PlotBridge::PlotBridge) and the pkg-config file plotbridge.pc;
#   viewer:  the client library (viewer/CMakeLists.txt), pbview (pbview.exe
#            in both Windows bundles) and the licences of what is compiled
#            into pbview.
# The package and the .pc find the prefix from where they lie, so an unpacked
# bundle works wherever it is put. The bundles themselves come from CPack
# (cmake/package/cpack.cmake, run by scripts/bundle).

include(CMakePackageConfigHelpers)

set(PB_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/PlotBridge)

install(TARGETS plotbridge EXPORT PlotBridgeTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
    FILE_SET HEADERS COMPONENT library)
if(WIN32)
    get_target_property(PB_MSVC_LIB plotbridge PB_MSVC_IMPORT_LIBRARY)
    if(PB_MSVC_LIB)
        install(FILES ${PB_MSVC_LIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
    endif()
    install(FILES src/PlotBridge.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
    install(FILES cmake/package/README-windows.txt DESTINATION . RENAME README.txt
            COMPONENT library)
endif()

install(EXPORT PlotBridgeTargets NAMESPACE PlotBridge:: DESTINATION ${PB_PACKAGE_DIR}
        COMPONENT library)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/PlotBridgeConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES cmake/package/PlotBridgeConfig.cmake
              ${PROJECT_BINARY_DIR}/PlotBridgeConfigVersion.cmake
        DESTINATION ${PB_PACKAGE_DIR} COMPONENT library)

# plotbridge.pc: its prefix is the one the .pc lies in, ../.. from it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(PB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH PB_PC_UP /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
    string(REGEX REPLACE "/$" "" PB_PC_UP "${PB_PC_UP}")
    set(PB_PC_PREFIX "\${pcfiledir}/${PB_PC_UP}")
endif()
configure_file(cmake/package/plotbridge.pc.in ${PROJECT_BINARY_DIR}/plotbridge.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/plotbridge.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)

# pbview.exe goes into both Windows bundles: a host of either architecture
# reaches it over loopback. The x86-64 build makes it; the i686 build, whose
# win32 thread model has no std::thread, takes the one PB_PBVIEW_EXE names, the
# x86-64 build's (scripts/bundle sets it). Stripped: debug information is most
# of its size.
if(WIN32)
    set(PB_PBVIEW_EXE "" CACHE FILEPATH
        "pbview.exe for this build's bundle when it builds none (the x86-64 build's)")
    if(TARGET pbview)
        set(pb_pbview_exe $<TARGET_FILE:pbview>)
    else()
        set(pb_pbview_exe ${PB_PBVIEW_EXE})
    endif()
    if(pb_pbview_exe AND PB_VIEWER)
        find_program(PB_PE64_STRIP x86_64-w64-mingw32-strip REQUIRED
                     DOC "strip for x86-64 PE files (Debian: binutils-mingw-w64-x86-64)")
        install(PROGRAMS ${pb_pbview_exe} DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME pbview.exe
                COMPONENT viewer)
        # The same bytes in both bundles: the stripped file's time stamp is
        # the link's (the installed copy keeps its modification time).
        install(CODE "set(pb_strip \"${PB_PE64_STRIP}\")
                      set(pb_bindir \"${CMAKE_INSTALL_BINDIR}\")" COMPONENT viewer)
        install(CODE [[
            set(pb_exe "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${pb_bindir}/pbview.exe")
            file(TIMESTAMP "${pb_exe}" pb_linked "%s" UTC)
            set(ENV{SOURCE_DATE_EPOCH} "${pb_linked}")
            execute_process(COMMAND "${pb_strip}" "${pb_exe}" COMMAND_ERROR_IS_FATAL ANY)
            unset(ENV{SOURCE_DATE_EPOCH})]] COMPONENT viewer)
    elseif(PB_VIEWER)
        message(WARNING "no pbview.exe for this build's bundle: set PB_PBVIEW_EXE to the x86-64 "
                        "build's viewer/server/pbview.exe")
    endif()
endif()

# The licences of what pbview has compiled in: the vendored releases, the
# headers of nlohmann-json and, on Windows, the static zlib and MinGW-w64's
# runtime with winpthreads (as Debian's packages state them). In the Windows
# bundles they lie in licences/, beside README.txt.
if(PB_VIEWER AND (TARGET pbview OR WIN32))
    set(pb_licences
        libspng ${PROJECT_SOURCE_DIR}/third_party/libspng/LICENSE
        cpp-httplib ${PROJECT_SOURCE_DIR}/third_party/cpp-httplib/LICENSE
        nlohmann-json /usr/share/doc/nlohmann-json3-dev/copyright)
    if(WIN32)
        list(APPEND pb_licences
             zlib /usr/share/doc/libz-mingw-w64-dev/copyright
             mingw-w64 /usr/share/doc/mingw-w64-common/copyright)
        set(pb_licence_dir licences)
    else()
        set(pb_licence_dir ${CMAKE_INSTALL_DOCDIR}/licences)
    endif()
    while(pb_licences)
        list(POP_FRONT pb_licences name file)
        if(EXISTS ${file})
            install(FILES ${file} DESTINATION ${pb_licence_dir} RENAME ${name}.txt
                    COMPONENT viewer)
        else()
            message(WARNING "${file} missing: the bundle will lack ${name}'s licence")
        endif()
    endwhile()
endif()

include(cmake/package/cpack.cmake)
