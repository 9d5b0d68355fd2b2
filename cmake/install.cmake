# What `cmake --install` puts in a prefix, by component:
#   library: PlotBridge (libPlotBridge.so.0 with its links, or PlotBridge.dll
#            with libPlotBridge.dll.a, PlotBridge.lib and PlotBridge.def), the
#            two headers, the CMake package (find_package(PlotBridge) gives
#            PlotBridge::PlotBridge) and the pkg-config file plotbridge.pc;
#   viewer:  the client library (viewer/CMakeLists.txt) and, on Linux, pbview.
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

include(cmake/package/cpack.cmake)
