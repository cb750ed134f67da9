# Pinned ggml: the pristine tree comes from scripts/fetch_ggml.sh (cached outside
# the build); it is copied into the build tree, the project's overlay files
# (third_party/ggml/overlay, laid out like ggml's own tree) are copied on top,
# the project's patches (third_party/ggml/patches/*.patch, in name order) are
# applied, and the result is built as static, position-independent libraries.

set(KORVEL_GGML_DIR "${PROJECT_SOURCE_DIR}/third_party/ggml")
file(GLOB KORVEL_GGML_PATCHES CONFIGURE_DEPENDS "${KORVEL_GGML_DIR}/patches/*.patch")
list(SORT KORVEL_GGML_PATCHES)
file(GLOB_RECURSE KORVEL_GGML_OVERLAY CONFIGURE_DEPENDS "${KORVEL_GGML_DIR}/overlay/*")
list(SORT KORVEL_GGML_OVERLAY)
# An edit of a patch or overlay file re-runs the configure step, which
# re-prepares the tree.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVEL_GGML_PATCHES} ${KORVEL_GGML_OVERLAY})

execute_process(
  COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch_ggml.sh"
  OUTPUT_VARIABLE KORVEL_GGML_PRISTINE
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _fetch_rc)
if(NOT _fetch_rc EQUAL 0 OR NOT EXISTS "${KORVEL_GGML_PRISTINE}/CMakeLists.txt")
  message(FATAL_ERROR "could not prepare the pinned ggml source (scripts/fetch_ggml.sh failed)")
endif()

# The prepared tree is keyed by the content of the patches and overlay files.
set(_stamp_input "${KORVEL_GGML_PRISTINE}")
foreach(f IN LISTS KORVEL_GGML_PATCHES KORVEL_GGML_OVERLAY)
  file(SHA256 "${f}" _h)
  file(RELATIVE_PATH _rel "${KORVEL_GGML_DIR}" "${f}")
  string(APPEND _stamp_input ";${_rel}=${_h}")
endforeach()
string(SHA256 KORVEL_GGML_STAMP "${_stamp_input}")

set(KORVEL_GGML_SRC "${CMAKE_BINARY_DIR}/_deps/ggml")
set(_stamp_file "${KORVEL_GGML_SRC}/.korvel-stamp")
set(_old_stamp "")
if(EXISTS "${_stamp_file}")
  file(READ "${_stamp_file}" _old_stamp)
endif()
if(NOT _old_stamp STREQUAL KORVEL_GGML_STAMP)
  message(STATUS "korvel: preparing patched ggml in ${KORVEL_GGML_SRC}")
  file(REMOVE_RECURSE "${KORVEL_GGML_SRC}")
  file(COPY "${KORVEL_GGML_PRISTINE}/" DESTINATION "${KORVEL_GGML_SRC}")
  foreach(f IN LISTS KORVEL_GGML_OVERLAY)
    file(RELATIVE_PATH _rel "${KORVEL_GGML_DIR}/overlay" "${f}")
    get_filename_component(_dir "${KORVEL_GGML_SRC}/${_rel}" DIRECTORY)
    file(COPY "${f}" DESTINATION "${_dir}")
  endforeach()
  foreach(p IN LISTS KORVEL_GGML_PATCHES)
    execute_process(
      COMMAND patch -p1 --forward --batch --silent -i "${p}"
      WORKING_DIRECTORY "${KORVEL_GGML_SRC}"
      RESULT_VARIABLE _patch_rc)
    if(NOT _patch_rc EQUAL 0)
      message(FATAL_ERROR "korvel: ggml patch failed: ${p}")
    endif()
  endforeach()
  file(WRITE "${_stamp_file}" "${KORVEL_GGML_STAMP}")
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(GGML_STATIC OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(GGML_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
# ggml's CPU threads come from OpenMP, except under ThreadSanitizer, which
# cannot see the synchronisation inside the (uninstrumented) OpenMP runtime.
if(KORVEL_TSAN)
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
else()
  set(GGML_OPENMP ON CACHE BOOL "" FORCE)
endif()
set(GGML_CPU ON CACHE BOOL "" FORCE)
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
# The tiled f32/f16/q8_0 matrix-product kernels of the CPU backend; without
# them every product is a loop of single dot products, several times slower
# for the batched products of the offline graphs.
set(GGML_LLAMAFILE ON CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)

set(_saved_pic ${CMAKE_POSITION_INDEPENDENT_CODE})
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_subdirectory("${KORVEL_GGML_SRC}" "${CMAKE_BINARY_DIR}/_deps/ggml-build" EXCLUDE_FROM_ALL SYSTEM)
set(CMAKE_POSITION_INDEPENDENT_CODE ${_saved_pic})
