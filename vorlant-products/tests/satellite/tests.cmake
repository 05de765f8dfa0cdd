# The satellite pieces; network code against the loopback archive of
# fixtures/object_store.py (HTTPS, test CA), reports read with Python's json,
# GIFs read back with Pillow.
vorlant_gtest(vorlant_products_satellite_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_server.cpp ${CMAKE_CURRENT_LIST_DIR}/object_store_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/scans_test.cpp ${CMAKE_CURRENT_LIST_DIR}/report_and_gif_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/batch_test.cpp ${CMAKE_CURRENT_LIST_DIR}/abi_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/native_sequence_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp
  DEPS vorlant_products kelvane_test_support)
target_compile_definitions(vorlant_products_satellite_tests PRIVATE
  SATELLITE_STORE_SERVER="${CMAKE_CURRENT_LIST_DIR}/fixtures/object_store.py"
  SATELLITE_CHECK_REPORT="${CMAKE_CURRENT_LIST_DIR}/fixtures/check_report.py"
  NATIVE_CHECK_REPORT="${CMAKE_CURRENT_LIST_DIR}/fixtures/check_native_report.py"
  NATIVE_CHECK_FRAME="${CMAKE_CURRENT_LIST_DIR}/fixtures/check_native_frame.py"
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

# A full disk at its real size, written once per build directory by
# netCDF4 (about 25 MB, skipped when present).
set(VORLANT_ABI_FULL_DISK ${CMAKE_CURRENT_BINARY_DIR}/abi_full_disk)
add_test(NAME vorlant_products_satellite_full_disk_fixture
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_full_disk.py ${VORLANT_ABI_FULL_DISK})
set_tests_properties(vorlant_products_satellite_full_disk_fixture PROPERTIES FIXTURES_SETUP abi_full_disk)
vorlant_gtest(vorlant_products_satellite_full_disk_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/full_disk_test.cpp
  DEPS vorlant_products)
target_compile_definitions(vorlant_products_satellite_full_disk_tests PRIVATE
  ABI_FIXTURE_PYTHON="${Python3_EXECUTABLE}"
  ABI_FIXTURE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/fixtures/make_abi_glm.py")
set_tests_properties(vorlant_products_satellite_full_disk_tests PROPERTIES
  FIXTURES_REQUIRED abi_full_disk ENVIRONMENT "VORLANT_ABI_FULL_DISK=${VORLANT_ABI_FULL_DISK}")

# Native crop frames from local files: the gallery's and the benchmark's tool
# (bench/satellite/native_crop_bench.py).
add_executable(vorlant_products_native_crop_tool ${CMAKE_CURRENT_LIST_DIR}/native_crop_tool.cpp)
target_link_libraries(vorlant_products_native_crop_tool PRIVATE vorlant_products TBB::tbb)
vorlant_warnings(vorlant_products_native_crop_tool)
