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
