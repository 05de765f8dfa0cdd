# GOES satellite products: file names, the archive client, scan discovery and
# downloads, batch products and reports, the sequence GIF.
list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/goes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scans.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_products.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report_json.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sequence_gif.cpp)
list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/product.cpp
  ${CMAKE_CURRENT_LIST_DIR}/batch_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netcdf_direct.cpp
  ${CMAKE_CURRENT_LIST_DIR}/netcdf_talvex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/abi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rgb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_product.cpp)
# Native fixed-grid sequences: scan discovery over a time window, crop frames, runs.
list(APPEND VORLANT_PRODUCTS_SOURCES ${CMAKE_CURRENT_LIST_DIR}/native_sequence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/native_run.cpp)
