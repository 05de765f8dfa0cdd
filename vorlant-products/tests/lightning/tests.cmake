# GLM flash collection from LCFA files written by netCDF4 at test time.
vorlant_gtest(vorlant_products_lightning_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/glm_test.cpp
  DEPS vorlant_products)
target_include_directories(vorlant_products_lightning_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../satellite)
target_compile_definitions(vorlant_products_lightning_tests PRIVATE
  ABI_FIXTURE_PYTHON="${Python3_EXECUTABLE}"
  ABI_FIXTURE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/../satellite/fixtures/make_abi_glm.py")
