# GLM lightning: flash collection from LCFA files and the bounds filter.
list(APPEND VORLANT_PRODUCTS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/glm.cpp)
# Lightning maps: the flashes of a box as dots on a blank Lambert map, with
# their JSON beside it.
list(APPEND VORLANT_PRODUCTS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/map.cpp)
