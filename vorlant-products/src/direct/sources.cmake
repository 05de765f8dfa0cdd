# Direct map products: specs, planning and fetch groups, preparation, cutting
# to a domain, map requests with their wind layers, one recipe, the batch.
list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/spec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/planning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/display_units.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_cut.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/buffer_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recipe_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wind_layers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/map_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recipe_render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/default_services.cpp)
