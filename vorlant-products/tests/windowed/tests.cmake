# The windowed products: catalogue, hourly decodes and caches, computation,
# the batch report.
vorlant_gtest(vorlant_products_windowed_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/catalogue_test.cpp
  DEPS vorlant_products)
target_compile_definitions(vorlant_products_windowed_tests PRIVATE
  WINDOWED_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/fixtures")
