# Multi-domain orchestration, with fake lanes and recording fake services.
vorlant_gtest(vorlant_products_orchestration_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fanout_test.cpp ${CMAKE_CURRENT_LIST_DIR}/domain_pool_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/domain_run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/hour_preparation_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/multi_domain_test.cpp ${CMAKE_CURRENT_LIST_DIR}/real_services_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/map_workers_test.cpp
  DEPS vorlant_products kelvane_test_support TBB::tbb vorlant_tsan_onetbb_cap)
# The GFS hour of the end-to-end run is the point-series tests' fixture
# (written by ecCodes from Debian's python-grib-doc file at test time).
target_include_directories(vorlant_products_orchestration_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../series)
set_tests_properties(vorlant_products_orchestration_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_point_fixtures
  ENVIRONMENT "VORLANT_POINT_FIXTURES=${CMAKE_BINARY_DIR}/vorlant-products/point_fixtures")

# The orchestration's own cost and the domain pool's efficiency with fake
# services (scripts/bench-orchestration runs it); not a test.
add_executable(vorlant_products_orchestration_bench ${CMAKE_CURRENT_LIST_DIR}/../../bench/orchestration/orchestration_bench.cpp)
target_link_libraries(vorlant_products_orchestration_bench PRIVATE vorlant_products kelvane_test_support)
target_include_directories(vorlant_products_orchestration_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../series)
vorlant_warnings(vorlant_products_orchestration_bench)
vorlant_opt_in(benchmarks vorlant_products_orchestration_bench)
