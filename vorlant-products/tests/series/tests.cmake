# Point time series. The model files of the tests are written by ecCodes at
# test time (a CTest fixture, once per version of the script).
set(VORLANT_POINT_FIXTURES ${CMAKE_BINARY_DIR}/vorlant-products/point_fixtures CACHE INTERNAL "")
add_test(NAME vorlant_products_point_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_point_fixtures.py ${VORLANT_POINT_FIXTURES})
set_tests_properties(vorlant_products_point_fixtures PROPERTIES FIXTURES_SETUP vorlant_point_fixtures)

vorlant_gtest(vorlant_products_series_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/variables_test.cpp ${CMAKE_CURRENT_LIST_DIR}/derived_values_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/point_series_test.cpp ${CMAKE_CURRENT_LIST_DIR}/hour_loading_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/grid_store_test.cpp ${CMAKE_CURRENT_LIST_DIR}/point_series_request_test.cpp
  DEPS vorlant_products kelvane_test_support)
target_include_directories(vorlant_products_series_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src/series
                           ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(vorlant_products_series_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_point_fixtures
  ENVIRONMENT "VORLANT_POINT_FIXTURES=${VORLANT_POINT_FIXTURES}")

# The nearest and inverse-distance rules on a file's 2 m temperature, for the
# comparisons with numpy on ecCodes' coordinates (vorlant-python's tests).
add_executable(vorlant_products_point_probe ${CMAKE_CURRENT_LIST_DIR}/point_probe.cpp)
target_link_libraries(vorlant_products_point_probe PRIVATE vorlant_products)
target_include_directories(vorlant_products_point_probe PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src/series)
vorlant_warnings(vorlant_products_point_probe)
