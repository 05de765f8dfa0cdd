# The projected-map API, part of the vorlant_python component.
set(VORLANT_WRF_RENDER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/spec_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/scale.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/projection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/map_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/overlays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/cross_section.cpp)
list(APPEND VORLANT_WRF_RENDER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/src/arrays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/api.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/render_image_ops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/render.cpp)
