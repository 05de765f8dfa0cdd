# The satellite pieces; network code against the loopback archive of
# fixtures/object_store.py (HTTPS, test CA), reports read with Python's json,
# GIFs read back with Pillow.
vorlant_gtest(vorlant_products_satellite_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_server.cpp ${CMAKE_CURRENT_LIST_DIR}/object_store_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/scans_test.cpp ${CMAKE_CURRENT_LIST_DIR}/report_and_gif_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/batch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/abi_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp
  DEPS vorlant_products kelvane_test_support)
target_compile_definitions(vorlant_products_satellite_tests PRIVATE
  SATELLITE_STORE_SERVER="${CMAKE_CURRENT_LIST_DIR}/fixtures/object_store.py"
  SATELLITE_CHECK_REPORT="${CMAKE_CURRENT_LIST_DIR}/fixtures/check_report.py"
  ABI_FIXTURE_PYTHON="${Python3_EXECUTABLE}"
  ABI_FIXTURE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/fixtures/make_abi_glm.py"
  CHECK_NATIVE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/fixtures/check_native.py")

add_executable(vorlant_products_satellite_gif_tool ${CMAKE_CURRENT_LIST_DIR}/gif_tool.cpp)
target_link_libraries(vorlant_products_satellite_gif_tool PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_satellite_gif_tool)
add_test(NAME vorlant_products_satellite_gif_pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}/test_sequence_gif.py
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vorlant_products_satellite_gif_pytest PROPERTIES
  ENVIRONMENT "VORLANT_SATELLITE_GIF_TOOL=$<TARGET_FILE:vorlant_products_satellite_gif_tool>;PYTHONDONTWRITEBYTECODE=1")

# ABI files to PNGs through the satellite renderers: the gallery script and
# scripts/bench-satellite drive it.
add_executable(vorlant_products_satellite_render_tool ${CMAKE_CURRENT_LIST_DIR}/render_tool.cpp)
target_link_libraries(vorlant_products_satellite_render_tool PRIVATE vorlant_products TBB::tbb)
vorlant_warnings(vorlant_products_satellite_render_tool)
