# The windowed products: catalogue, hourly decodes and caches, computation,
# the batch report.
vorlant_gtest(vorlant_products_windowed_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cpp ${CMAKE_CURRENT_LIST_DIR}/computation_test.cpp
  DEPS vorlant_products)
target_compile_definitions(vorlant_products_windowed_tests PRIVATE
  WINDOWED_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")

# The command-line face of the computation and the report for the Python
# tests, which compare it with numpy and read its JSON with Python's json.
add_executable(vorlant_products_windowed_tool ${CMAKE_CURRENT_LIST_DIR}/windowed_tool.cpp)
target_link_libraries(vorlant_products_windowed_tool PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_windowed_tool)
add_test(NAME vorlant_products_windowed_pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vorlant_products_windowed_pytest PROPERTIES
  ENVIRONMENT "VORLANT_WINDOWED_TOOL=$<TARGET_FILE:vorlant_products_windowed_tool>;PYTHONDONTWRITEBYTECODE=1")

# The hourly decoders against ecCodes, the decode caches and preparation on a
# loopback archive of hourly files ecCodes writes at test time (once per
# build tree).
set(VORLANT_WINDOWED_GRIB_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/windowed_grib_fixtures)
add_test(NAME vorlant_products_windowed_grib_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_windowed_fixtures.py ${VORLANT_WINDOWED_GRIB_FIXTURES})
set_tests_properties(vorlant_products_windowed_grib_fixtures PROPERTIES
  FIXTURES_SETUP vorlant_products_windowed_grib_fixtures)
add_executable(vorlant_products_windowed_loading_tests ${CMAKE_CURRENT_LIST_DIR}/windowed_loading_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windowed_prepare_test.cpp ${CMAKE_CURRENT_LIST_DIR}/windowed_render_test.cpp)
target_link_libraries(vorlant_products_windowed_loading_tests PRIVATE vorlant_products kelvane_test_support
                      tarnwell_eccodes GTest::gtest GTest::gtest_main)
target_include_directories(vorlant_products_windowed_loading_tests PRIVATE ${CMAKE_SOURCE_DIR}/libs/tarnwell/tests)
vorlant_warnings(vorlant_products_windowed_loading_tests)
vorlant_test_build(vorlant_products_windowed_loading_tests)
add_test(NAME vorlant_products_windowed_loading_tests COMMAND vorlant_products_windowed_loading_tests)
set_tests_properties(vorlant_products_windowed_loading_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_windowed_grib_fixtures
  ENVIRONMENT "WINDOWED_GRIB_FIXTURES=${VORLANT_WINDOWED_GRIB_FIXTURES};VORLANT_RENDER_THREADS=2")

# The review maps in docs/gallery (not a test): windowed_gallery FIXTURES OUT.
add_executable(vorlant_products_windowed_gallery ${CMAKE_CURRENT_LIST_DIR}/windowed_gallery.cpp)
target_link_libraries(vorlant_products_windowed_gallery PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_windowed_gallery)

# The reductions beside numpy and all 49 products at F048 (scripts/bench-windowed
# runs them); not a test.
add_executable(vorlant_products_windowed_bench ${CMAKE_CURRENT_LIST_DIR}/../../bench/windowed/windowed_bench.cpp)
target_link_libraries(vorlant_products_windowed_bench PRIVATE vorlant_products benchmark::benchmark)
vorlant_warnings(vorlant_products_windowed_bench)
vorlant_opt_in(benchmarks vorlant_products_windowed_bench)
