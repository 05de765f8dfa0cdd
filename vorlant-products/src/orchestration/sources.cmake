# Multi-domain orchestration: the three-lane fan-out, the domain worker pool,
# the hour's map workers, the names, expected outputs and run manifest of a
# domain run, and the product checks of an hour's preparation, and the hour
# on the library's own services.
list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fanout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/map_workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domain_run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hour_preparation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multi_domain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/real_services.cpp)
