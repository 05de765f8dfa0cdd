# Loading and publication: decoding, cropping, atomic
# output, manifests and provenance.
vorlant_gtest(vorlant_products_plans_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/surface_decode_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pressure_decode_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/crop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/atomic_output_test.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/provenance_test.cpp ${CMAKE_CURRENT_LIST_DIR}/planner_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp ${CMAKE_CURRENT_LIST_DIR}/model_fetch_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/heavy_volume_test.cpp ${CMAKE_CURRENT_LIST_DIR}/plot_design_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/presentation_test.cpp ${CMAKE_CURRENT_LIST_DIR}/shared_context_test.cpp
  DEPS vorlant_products kelvane_test_support vorlant_base_testing)
target_include_directories(vorlant_products_plans_tests PRIVATE ${CMAKE_SOURCE_DIR}/libs/tarnwell/tests)
# The archive road of the records reads the local archive files vorlant-io's
# tests write.
set_tests_properties(vorlant_products_plans_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_archive_fixtures ENVIRONMENT "VORLANT_ARCHIVE_FIXTURES=${VORLANT_ARCHIVE_FIXTURES}")

# The command-line face of these pieces for the Python tests, which compare
# it with sha256sum, Python's json and git, and kill it in the middle of
# rewrites.
add_executable(vorlant_products_plans_tool ${CMAKE_CURRENT_LIST_DIR}/plans_tool.cpp)
target_link_libraries(vorlant_products_plans_tool PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_plans_tool)
add_test(NAME vorlant_products_plans_pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vorlant_products_plans_pytest PROPERTIES
  ENVIRONMENT "VORLANT_PLANS_TOOL=$<TARGET_FILE:vorlant_products_plans_tool>;PYTHONDONTWRITEBYTECODE=1")

# The decodes against ecCodes on model-shaped files that ecCodes writes at
# test time (once per build tree).
set(VORLANT_PLANS_GRIB_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/plans_grib_fixtures)
add_test(NAME vorlant_products_plans_grib_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_plans_grib_fixtures.py ${VORLANT_PLANS_GRIB_FIXTURES})
set_tests_properties(vorlant_products_plans_grib_fixtures PROPERTIES FIXTURES_SETUP vorlant_products_plans_grib_fixtures)
add_executable(vorlant_products_plans_eccodes_tests ${CMAKE_CURRENT_LIST_DIR}/plans_eccodes_test.cpp)
target_link_libraries(vorlant_products_plans_eccodes_tests PRIVATE vorlant_products tarnwell_eccodes GTest::gtest
                      GTest::gtest_main)
target_include_directories(vorlant_products_plans_eccodes_tests PRIVATE ${CMAKE_SOURCE_DIR}/libs/tarnwell/tests)
vorlant_warnings(vorlant_products_plans_eccodes_tests)
vorlant_test_build(vorlant_products_plans_eccodes_tests)
add_test(NAME vorlant_products_plans_eccodes_tests COMMAND vorlant_products_plans_eccodes_tests
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vorlant_products_plans_eccodes_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_plans_grib_fixtures
  ENVIRONMENT "PLANS_GRIB_FIXTURES=${VORLANT_PLANS_GRIB_FIXTURES}")

# The encoding sweep at decode level: every packing, fill and scanning order
# of GFS fields through the decode of every lane, against ecCodes' (and g2c's)
# values; the files are written at test time (once per build tree).
set(VORLANT_ENCODING_SWEEP_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/encoding_sweep_fixtures)
add_test(NAME vorlant_products_encoding_sweep_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_encoding_sweep.py ${VORLANT_ENCODING_SWEEP_FIXTURES})
set_tests_properties(vorlant_products_encoding_sweep_fixtures PROPERTIES
  FIXTURES_SETUP vorlant_products_encoding_sweep_fixtures)
vorlant_gtest(vorlant_products_encoding_sweep_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoding_sweep_test.cpp
  DEPS vorlant_products kelvane_test_support vorlant_base_testing)
target_include_directories(vorlant_products_encoding_sweep_tests PRIVATE ${CMAKE_SOURCE_DIR}/libs/tarnwell/tests)
set_tests_properties(vorlant_products_encoding_sweep_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_encoding_sweep_fixtures
  ENVIRONMENT "ENCODING_SWEEP_FIXTURES=${VORLANT_ENCODING_SWEEP_FIXTURES}")

# The wind sweep: every encoding of the wind through every lane that reads
# one, against pyproj's turn (fixtures written by ecCodes at test time).
set(VORLANT_WIND_SWEEP_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/wind_sweep_fixtures)
add_test(NAME vorlant_products_wind_sweep_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_wind_sweep.py ${VORLANT_WIND_SWEEP_FIXTURES})
set_tests_properties(vorlant_products_wind_sweep_fixtures PROPERTIES
  FIXTURES_SETUP vorlant_products_wind_sweep_fixtures)
vorlant_gtest(vorlant_products_wind_sweep_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wind_sweep_test.cpp
  DEPS vorlant_products kelvane_test_support vorlant_base_testing)
target_include_directories(vorlant_products_wind_sweep_tests PRIVATE ${CMAKE_SOURCE_DIR}/libs/tarnwell/tests
  ${CMAKE_CURRENT_LIST_DIR}/../../src/series)
set_tests_properties(vorlant_products_wind_sweep_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_wind_sweep_fixtures
  ENVIRONMENT "WIND_SWEEP_FIXTURES=${VORLANT_WIND_SWEEP_FIXTURES}")

# The loading benchmark beside ecCodes and beside decoding again
# (scripts/bench-plans runs it); not a test.
find_package(benchmark REQUIRED)
add_executable(vorlant_products_plans_bench ${CMAKE_CURRENT_LIST_DIR}/../../bench/plans/plans_bench.cpp)
target_link_libraries(vorlant_products_plans_bench PRIVATE vorlant_products tarnwell_eccodes benchmark::benchmark TBB::tbb)
vorlant_warnings(vorlant_products_plans_bench)
vorlant_opt_in(benchmarks vorlant_products_plans_bench)

# Plan loading end to end against a loopback archive serving HRRR-like files
# and their .idx inventories that ecCodes wrote at test time (once per build
# tree); values compared with ecCodes.
set(VORLANT_PLANS_LOADING_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/plans_loading_fixtures)
add_test(NAME vorlant_products_plans_loading_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_loading_fixtures.py ${VORLANT_PLANS_LOADING_FIXTURES})
set_tests_properties(vorlant_products_plans_loading_fixtures PROPERTIES FIXTURES_SETUP vorlant_products_plans_loading_fixtures)
add_executable(vorlant_products_plans_loading_tests ${CMAKE_CURRENT_LIST_DIR}/plans_loading_test.cpp)
target_link_libraries(vorlant_products_plans_loading_tests PRIVATE vorlant_products kelvane_test_support tarnwell_eccodes
                      GTest::gtest GTest::gtest_main)
target_include_directories(vorlant_products_plans_loading_tests PRIVATE ${CMAKE_SOURCE_DIR}/libs/tarnwell/tests)
vorlant_warnings(vorlant_products_plans_loading_tests)
vorlant_test_build(vorlant_products_plans_loading_tests)
add_test(NAME vorlant_products_plans_loading_tests COMMAND vorlant_products_plans_loading_tests
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vorlant_products_plans_loading_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_plans_loading_fixtures
  ENVIRONMENT "PLANS_LOADING_FIXTURES=${VORLANT_PLANS_LOADING_FIXTURES};VORLANT_PRESSURE_OPTIONAL_FIELDS=")

# Review images of the presentation pieces (docs/gallery/); not a test.
add_executable(vorlant_products_plans_gallery ${CMAKE_CURRENT_LIST_DIR}/plans_gallery.cpp)
target_link_libraries(vorlant_products_plans_gallery PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_plans_gallery)
