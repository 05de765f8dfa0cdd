# Direct map products: specs, planning, preparation, cutting, requests,
# rendering and the batch.
vorlant_gtest(vorlant_products_direct_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spec_test.cpp ${CMAKE_CURRENT_LIST_DIR}/planning_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/domain_cut_test.cpp ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/display_units_test.cpp ${CMAKE_CURRENT_LIST_DIR}/batch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/prepare_test.cpp ${CMAKE_CURRENT_LIST_DIR}/wind_layers_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/map_request_test.cpp ${CMAKE_CURRENT_LIST_DIR}/render_request_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/recipe_render_test.cpp ${CMAKE_CURRENT_LIST_DIR}/seam_sweep_test.cpp
  DEPS vorlant_products)
target_compile_definitions(vorlant_products_direct_tests PRIVATE
  VORLANT_DIRECT_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}")

# The report as Python's json reads it, and the cut against numpy through
# the command-line face of the cut.
add_executable(vorlant_products_direct_tool ${CMAKE_CURRENT_LIST_DIR}/direct_tool.cpp)
target_link_libraries(vorlant_products_direct_tool PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_direct_tool)
add_test(NAME vorlant_products_direct_pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vorlant_products_direct_pytest PROPERTIES
  ENVIRONMENT "VORLANT_DIRECT_TOOL=$<TARGET_FILE:vorlant_products_direct_tool>;PYTHONDONTWRITEBYTECODE=1")

# The preparation against ecCodes on an HRRR-like pair that ecCodes writes at
# test time (once per build tree).
set(VORLANT_DIRECT_GRIB_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/direct_grib_fixtures)
add_test(NAME vorlant_products_direct_grib_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_direct_fixtures.py ${VORLANT_DIRECT_GRIB_FIXTURES})
set_tests_properties(vorlant_products_direct_grib_fixtures PROPERTIES FIXTURES_SETUP vorlant_products_direct_grib_fixtures)
set_tests_properties(vorlant_products_direct_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_direct_grib_fixtures
  ENVIRONMENT "DIRECT_GRIB_FIXTURES=${VORLANT_DIRECT_GRIB_FIXTURES}")

# Maps per second of an HRRR-size hour beside matplotlib + cartopy
# (bench/direct/direct_vs_matplotlib.py BUILD_DIR runs both); not a test.
add_executable(vorlant_products_direct_bench ${CMAKE_CURRENT_LIST_DIR}/../../bench/direct/direct_bench.cpp)
target_link_libraries(vorlant_products_direct_bench PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_direct_bench)
vorlant_opt_in(benchmarks vorlant_products_direct_bench)
# Review maps for docs/gallery (bench/direct/make_gallery.py BUILD_DIR).
add_executable(vorlant_products_direct_gallery ${CMAKE_CURRENT_LIST_DIR}/../../bench/direct/direct_gallery.cpp)
target_link_libraries(vorlant_products_direct_gallery PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_direct_gallery)
# Barb counts and maps of the GFS example's 500 hPa winds on boxes either side
# of 180 degrees (the seam figures of docs/gallery).
add_executable(vorlant_products_direct_seam_barbs ${CMAKE_CURRENT_LIST_DIR}/../../bench/direct/seam_barbs.cpp)
target_link_libraries(vorlant_products_direct_seam_barbs PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_direct_seam_barbs)
