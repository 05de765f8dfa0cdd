# The colour sweep: stripes of known values drawn through every map lane's
# own request builder and read back through each map's colour bar with numpy
# (test_colour_sweep.py); the satellite bands through the satellite render
# tool on ABI files netCDF4 writes at test time.
add_executable(vorlant_products_colour_sweep_tool ${CMAKE_CURRENT_LIST_DIR}/colour_sweep_tool.cpp)
target_link_libraries(vorlant_products_colour_sweep_tool PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_colour_sweep_tool)
add_test(NAME vorlant_products_colour_sweep_pytest
  COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(vorlant_products_colour_sweep_pytest PROPERTIES
  TIMEOUT 3000
  ENVIRONMENT "VORLANT_COLOUR_SWEEP_TOOL=$<TARGET_FILE:vorlant_products_colour_sweep_tool>;VORLANT_SATELLITE_RENDER_TOOL=$<TARGET_FILE:vorlant_products_satellite_render_tool>;PYTHONDONTWRITEBYTECODE=1")
