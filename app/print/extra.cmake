# varnolt_print_qt: trace printing drawn with Qt (print dialog, preview, PDF).
# Included by app/CMakeLists.txt once varnolt_core exists.
if(VARNOLT_BUILD_GUI)
  find_package(Qt6 QUIET COMPONENTS Widgets PrintSupport)
  if(Qt6_FOUND AND TARGET Qt6::PrintSupport)
    file(GLOB _print_qt_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/print/gui/*.cpp)
    list(SORT _print_qt_sources)
    add_library(varnolt_print_qt STATIC ${_print_qt_sources})
    target_link_libraries(varnolt_print_qt PUBLIC varnolt_core Qt6::Widgets Qt6::PrintSupport)
    varnolt_warnings(varnolt_print_qt)
  else()
    message(STATUS "varnolt_print_qt: not built (Qt 6 PrintSupport not found)")
  endif()
endif()
