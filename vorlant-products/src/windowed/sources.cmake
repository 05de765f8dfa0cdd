list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hourly_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reductions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compute.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qpf.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uh_2to5km.cpp
  ${CMAKE_CURRENT_LIST_DIR}/10m_wind.cpp
  ${CMAKE_CURRENT_LIST_DIR}/2m_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hourly_load.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp)
