# Multi-domain orchestration, with fake lanes and recording fake services.
vorlant_gtest(vorlant_products_orchestration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fanout_test.cpp ${CMAKE_CURRENT_LIST_DIR}/domain_pool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/domain_run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/hour_preparation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/multi_domain_test.cpp
  DEPS vorlant_products kelvane_test_support)
