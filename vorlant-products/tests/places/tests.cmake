# Places and named geometry.
vorlant_gtest(vorlant_products_places_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/place_tables_test.cpp ${CMAKE_CURRENT_LIST_DIR}/named_geometry_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/country_outlines_test.cpp ${CMAKE_CURRENT_LIST_DIR}/place_labels_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/custom_poi_test.cpp ${CMAKE_CURRENT_LIST_DIR}/basemap_lakes_test.cpp
  DEPS vorlant_products)

# The reference tests (pyproj, shapelib's dbfdump and shpdump) drive a tool
# built from the places code.
add_executable(vorlant_products_places_tool ${CMAKE_CURRENT_LIST_DIR}/places_tool.cpp)
target_link_libraries(vorlant_products_places_tool PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_places_tool)
add_test(NAME vorlant_products_places_pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(vorlant_products_places_pytest PROPERTIES
  ENVIRONMENT "VORLANT_PLACES_TOOL=$<TARGET_FILE:vorlant_products_places_tool>;PYTHONDONTWRITEBYTECODE=1")

# Review images: tests/places/make_gallery.py BUILD_DIR writes docs/gallery/.
add_executable(vorlant_products_places_gallery ${CMAKE_CURRENT_LIST_DIR}/gallery.cpp)
target_link_libraries(vorlant_products_places_gallery PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_places_gallery)
