# find_package(PlotBridge) gives the imported target PlotBridge::PlotBridge:
# the library, and the include directory of plot_bridge.h.
include("${CMAKE_CURRENT_LIST_DIR}/PlotBridgeTargets.cmake")
