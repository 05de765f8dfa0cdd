list(APPEND VORLANT_PRODUCTS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/surface_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pressure_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/height_agl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atomic_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/planner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/model_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heavy_volume.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plot_design.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shared_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presentation.cpp)

# The build record of the manifests' provenance: the source tree, its
# working-tree state and the compiler's version line are recorded by the
# build, so that nothing is asked of git or the compiler at run time.
find_program(VORLANT_GIT_EXECUTABLE git)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE vorlant_compiler_version_output
                RESULT_VARIABLE vorlant_compiler_version_result ERROR_QUIET)
set(VORLANT_COMPILER_VERSION "")
if(vorlant_compiler_version_result EQUAL 0)
  string(REGEX MATCH "^[^\n]*" VORLANT_COMPILER_VERSION "${vorlant_compiler_version_output}")
  string(STRIP "${VORLANT_COMPILER_VERSION}" VORLANT_COMPILER_VERSION)
endif()
string(TOLOWER "${CMAKE_BUILD_TYPE}" vorlant_profile)
if(vorlant_profile STREQUAL "")
  set(vorlant_profile "debug")
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}" vorlant_target_triple)
set(VORLANT_BUILD_RECORD ${CMAKE_CURRENT_BINARY_DIR}/build_record.cpp)
add_custom_target(vorlant_products_build_record
  COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR} -DOUTPUT=${VORLANT_BUILD_RECORD}
          -DGIT=${VORLANT_GIT_EXECUTABLE} "-DCOMPILER_VERSION=${VORLANT_COMPILER_VERSION}"
          -DPROFILE=${vorlant_profile} -DTARGET_TRIPLE=${vorlant_target_triple}
          -P ${CMAKE_CURRENT_LIST_DIR}/build_record.cmake
  BYPRODUCTS ${VORLANT_BUILD_RECORD}
  COMMENT "Recording the build for run manifests"
  VERBATIM)
list(APPEND VORLANT_PRODUCTS_SOURCES ${VORLANT_BUILD_RECORD}
  ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/provenance.cpp)
