# Derived map products.
vorlant_gtest(vorlant_products_derived_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/source_routes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_workers_test.cpp ${CMAKE_CURRENT_LIST_DIR}/level_slice_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/grid_spacing_test.cpp
  DEPS vorlant_products)
