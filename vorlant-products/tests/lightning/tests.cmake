# GLM flash collection from LCFA files written by netCDF4 at test time.
vorlant_gtest(vorlant_products_lightning_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/glm_test.cpp
  DEPS vorlant_products)
target_include_directories(vorlant_products_lightning_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../satellite)
target_compile_definitions(vorlant_products_lightning_tests PRIVATE
  ABI_FIXTURE_PYTHON="${Python3_EXECUTABLE}"
  ABI_FIXTURE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/../satellite/fixtures/make_abi_glm.py")

# Lightning maps from LCFA files written by netCDF4; the JSON and PNG read back
# with Python's json and Pillow.
vorlant_gtest(vorlant_products_lightning_map_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/map_test.cpp
  DEPS vorlant_products)
target_compile_definitions(vorlant_products_lightning_map_tests PRIVATE
  GLM_MAP_PYTHON="${Python3_EXECUTABLE}"
  GLM_MAP_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/make_glm_map.py"
  GLM_MAP_CHECK="${CMAKE_CURRENT_LIST_DIR}/check_glm_map.py"
  GLM_DOTS_CHECK="${CMAKE_CURRENT_LIST_DIR}/check_glm_dots.py")

# Review image: tests/lightning/make_gallery.py BUILD_DIR writes docs/gallery/.
add_executable(vorlant_products_lightning_gallery ${CMAKE_CURRENT_LIST_DIR}/gallery.cpp)
target_link_libraries(vorlant_products_lightning_gallery PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_lightning_gallery)
