# Loading and publication: decoding, cropping, the decode cache, atomic
# output, manifests and provenance.
vorlant_gtest(vorlant_products_plans_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/surface_decode_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pressure_decode_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/decode_cache_test.cpp ${CMAKE_CURRENT_LIST_DIR}/crop_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/atomic_output_test.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/provenance_test.cpp
  DEPS vorlant_products kelvane_test_support)
target_include_directories(vorlant_products_plans_tests PRIVATE ${CMAKE_SOURCE_DIR}/libs/tarnwell/tests)
