# Derived map products.
vorlant_gtest(vorlant_products_derived_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recipes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/source_routes_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/render_workers_test.cpp ${CMAKE_CURRENT_LIST_DIR}/level_slice_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/grid_spacing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/computed_fields_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/advection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/severe_pair_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/below_ground_test.cpp
  DEPS vorlant_products TBB::tbb vorlant_base_testing)

# The render styles, one recipe's render, the heavy path, the report, the
# runner and the stand-alone batch, with a recording PNG save.
vorlant_gtest(vorlant_products_derived_render_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_style_test.cpp ${CMAKE_CURRENT_LIST_DIR}/recipe_render_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/heavy_ecape_test.cpp ${CMAKE_CURRENT_LIST_DIR}/batch_report_test.cpp
  DEPS vorlant_products)

# Against independent tools (ecCodes, pyproj, numpy) on files and results
# that the fixture script makes at test time, once per build tree.
set(VORLANT_DERIVED_FIXTURES ${CMAKE_CURRENT_BINARY_DIR}/derived_fixtures)
add_test(NAME vorlant_products_derived_fixtures
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_derived_fixtures.py ${VORLANT_DERIVED_FIXTURES})
set_tests_properties(vorlant_products_derived_fixtures PROPERTIES FIXTURES_SETUP vorlant_products_derived_fixtures)
vorlant_gtest(vorlant_products_derived_reference_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/derived_reference_test.cpp
  DEPS vorlant_products)
set_tests_properties(vorlant_products_derived_reference_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_derived_fixtures
  ENVIRONMENT "DERIVED_FIXTURES=${VORLANT_DERIVED_FIXTURES}")

# The computation of an HRRR-size hour timed, kernel by kernel, with its
# peak memory (scripts/bench-derived runs it beside numpy); not a test.
add_executable(vorlant_products_derived_bench ${CMAKE_CURRENT_LIST_DIR}/../../bench/derived/derived_bench.cpp)
target_link_libraries(vorlant_products_derived_bench PRIVATE vorlant_products TBB::tbb)
vorlant_warnings(vorlant_products_derived_bench)
vorlant_opt_in(benchmarks vorlant_products_derived_bench)

# The report documents read back by Python's json module, key order kept.
add_test(NAME vorlant_products_derived_report_json
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/test_report_json.py)

# The runner and the stand-alone batch on the ecCodes-made pair.
vorlant_gtest(vorlant_products_derived_batch_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/derived_batch_test.cpp
  DEPS vorlant_products)
set_tests_properties(vorlant_products_derived_batch_tests PROPERTIES
  FIXTURES_REQUIRED vorlant_products_derived_fixtures
  ENVIRONMENT "DERIVED_FIXTURES=${VORLANT_DERIVED_FIXTURES}")

# The review maps of docs/gallery/derived_*.png from a real GFS file; not a test.
add_executable(vorlant_products_derived_gallery ${CMAKE_CURRENT_LIST_DIR}/../../bench/derived/derived_gallery.cpp)
target_link_libraries(vorlant_products_derived_gallery PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_derived_gallery)

# The light column fields of a real model hour at a few places, for the
# before/after table of a change's commit message (derived_points.py); not a test.
add_executable(vorlant_products_derived_points ${CMAKE_CURRENT_LIST_DIR}/../../bench/derived/derived_points.cpp)
target_link_libraries(vorlant_products_derived_points PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_derived_points)

# The heavy path beside the ECAPE kernel alone, and one map's render time
# (scripts/bench-derived-batch runs it beside matplotlib); not a test.
add_executable(vorlant_products_derived_batch_bench ${CMAKE_CURRENT_LIST_DIR}/../../bench/derived/derived_batch_bench.cpp)
target_link_libraries(vorlant_products_derived_batch_bench PRIVATE vorlant_products TBB::tbb)
vorlant_warnings(vorlant_products_derived_batch_bench)
vorlant_opt_in(benchmarks vorlant_products_derived_batch_bench)

# The heavy maps of one sounding column, for the sounding pages' Python
# checks (vorlant-sounding/tests/test_sounding_refs.py); not a test.
add_executable(vorlant_products_heavy_probe ${CMAKE_CURRENT_LIST_DIR}/heavy_probe.cpp)
target_link_libraries(vorlant_products_heavy_probe PRIVATE vorlant_products)
vorlant_warnings(vorlant_products_heavy_probe)
