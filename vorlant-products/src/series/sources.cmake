# Point time series: meteogram variables, hour loading, derived point values,
# point series and grid stores.
list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/variables.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hour_loading.cpp
  ${CMAKE_CURRENT_LIST_DIR}/derived_values.cpp
  ${CMAKE_CURRENT_LIST_DIR}/point_series.cpp
  ${CMAKE_CURRENT_LIST_DIR}/grid_store.cpp)
