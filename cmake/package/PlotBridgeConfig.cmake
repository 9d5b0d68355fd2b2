# find_package(PlotBridge) gives the imported target PlotBridge::PlotBridge:
# the library, and the include directory of plot_bridge.h.
include("${CMAKE_CURRENT_LIST_DIR}/PlotBridgeTargets.cmake")

# On Windows the exported target names MinGW's import library; a toolchain
# with MSVC's rules (cl, clang-cl, clang for *-windows-msvc) links against
# PlotBridge.lib beside it instead, in every configuration installed.
if(WIN32 AND (MSVC OR CMAKE_C_SIMULATE_ID STREQUAL "MSVC" OR CMAKE_CXX_SIMULATE_ID STREQUAL "MSVC"))
    get_target_property(_pb_configurations PlotBridge::PlotBridge IMPORTED_CONFIGURATIONS)
    foreach(_pb_configuration IN LISTS _pb_configurations)
        get_target_property(_pb_implib PlotBridge::PlotBridge IMPORTED_IMPLIB_${_pb_configuration})
        get_filename_component(_pb_msvc_lib "${_pb_implib}" DIRECTORY)
        set(_pb_msvc_lib "${_pb_msvc_lib}/PlotBridge.lib")
        if(NOT EXISTS "${_pb_msvc_lib}")
            set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
            set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE
                "${_pb_msvc_lib}, the import library for MSVC's rules, is missing")
            break()
        endif()
        set_target_properties(PlotBridge::PlotBridge PROPERTIES
                              IMPORTED_IMPLIB_${_pb_configuration} "${_pb_msvc_lib}")
    endforeach()
    unset(_pb_configurations)
    unset(_pb_configuration)
    unset(_pb_implib)
    unset(_pb_msvc_lib)
endif()
