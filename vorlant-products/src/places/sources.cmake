# Places and named geometry: named domains, country outlines, place tables,
# place labels and custom points of interest.
list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/dbase.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/country_outlines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/place_tables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/place_selection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/place_labels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/geographic_points.cpp
  ${CMAKE_CURRENT_LIST_DIR}/custom_poi.cpp)
