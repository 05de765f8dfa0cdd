# GLM lightning: flash collection from LCFA files and the bounds filter.
list(APPEND VORLANT_PRODUCTS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/glm.cpp)
