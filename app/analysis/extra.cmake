# varnolt_analysis_qt: the statistics charts (Qt Charts; PNG and SVG files),
# the Sessions pane and the Statistics window. Linked by the window and by
# qtr-render, which draws the charts of `qtr stats --plot`.
if(VARNOLT_BUILD_GUI)
  find_package(Qt6 QUIET COMPONENTS Widgets Charts Svg)
  if(Qt6_FOUND AND TARGET Qt6::Charts AND TARGET Qt6::Svg)
    file(GLOB _analysis_qt_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/analysis/gui/*.cpp
         ${CMAKE_CURRENT_SOURCE_DIR}/analysis/gui/*.h)
    list(SORT _analysis_qt_sources)
    add_library(varnolt_analysis_qt STATIC ${_analysis_qt_sources})
    set_target_properties(varnolt_analysis_qt PROPERTIES AUTOMOC ON)
    target_link_libraries(varnolt_analysis_qt PUBLIC varnolt_analysis Qt6::Widgets Qt6::Charts Qt6::Svg)
    varnolt_warnings(varnolt_analysis_qt)
  else()
    message(STATUS "varnolt_analysis_qt: not built (Qt 6 Charts or Svg not found: qt6-charts-dev, qt6-svg-dev)")
  endif()
endif()
