# Writes the build record of the run-manifest provenance (build_record.cpp):
# the source tree, whether its working tree had changes, the compiler's
# version line, the profile and the target. Run by the build (every build,
# since files change between builds); the file is rewritten only when its
# content changes, so an unchanged tree rebuilds nothing.
#
# Inputs: SOURCE_ROOT, OUTPUT, GIT (may be empty), COMPILER_VERSION (may be
# empty), PROFILE, TARGET_TRIPLE.

set(dirty "std::nullopt")
if(GIT AND EXISTS "${SOURCE_ROOT}/.git")
  # No optional locks (a build never takes the index lock from the
  # developer's own git) and no file-system monitor hook.
  set(ENV{GIT_OPTIONAL_LOCKS} 0)
  execute_process(COMMAND "${GIT}" -c core.fsmonitor=false -C "${SOURCE_ROOT}" status --porcelain
                  RESULT_VARIABLE status_result OUTPUT_VARIABLE status_output ERROR_QUIET)
  if(status_result EQUAL 0)
    if(status_output STREQUAL "")
      set(dirty "false")
    else()
      set(dirty "true")
    endif()
  endif()
endif()

if(COMPILER_VERSION STREQUAL "")
  set(compiler "std::nullopt")
else()
  set(compiler "std::string(R\"vorlant(${COMPILER_VERSION})vorlant\")")
endif()

set(content "// Written by the build (src/plans/build_record.cmake); do not edit.
#include \"vorlant_products/plans/provenance.hpp\"

namespace vorlant_products::publication_provenance {

const BuildRecord& build_record() noexcept {
    static const BuildRecord record{R\"vorlant(${SOURCE_ROOT})vorlant\", ${dirty}, ${compiler},
                                    \"${PROFILE}\", \"${TARGET_TRIPLE}\"};
    return record;
}

}  // namespace vorlant_products::publication_provenance
")

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
