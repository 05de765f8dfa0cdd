# Derived map products: the recipe catalogue, source routes and the models'
# own diagnostics, render worker count, level slices and grid spacing, and
# the computation of the derived fields.
list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/recipes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thermo_native.cpp
  ${CMAKE_CURRENT_LIST_DIR}/source_routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/level_slice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grid_spacing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/computed_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/severe_pair.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_style.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recipe_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heavy_ecape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/standalone_batch.cpp)
