# SimSIMD: the distance kernels. A pinned source release is fetched from the Python package
# registry (its source distribution carries the C headers and c/lib.c), checked against its
# SHA-256 and compiled with dynamic dispatch, so the best instruction set of the running
# processor is chosen at run time.
set(CORVASTA_SIMSIMD_VERSION "6.5.16")
set(CORVASTA_SIMSIMD_SHA256 "0a005c6e2dacec83f235a747f7dbecca46b5d4d1e183ecc1929ca556ee7d7564")
set(CORVASTA_SIMSIMD_URL
    "https://files.pythonhosted.org/packages/99/8c/070a179eb509b689509dacbd0bc81aa2e36614aff2c8aa6dc6c440886206/simsimd-${CORVASTA_SIMSIMD_VERSION}.tar.gz")
set(CORVASTA_DOWNLOAD_DIR "${PROJECT_SOURCE_DIR}/build/downloads" CACHE PATH
    "Where downloaded third-party archives are cached")
set(CORVASTA_SIMSIMD_ARCHIVE "" CACHE FILEPATH
    "A local copy of the SimSIMD source archive (skips the download; the hash is still checked)")

set(_archive "${CORVASTA_SIMSIMD_ARCHIVE}")
if(NOT _archive)
  set(_archive "${CORVASTA_DOWNLOAD_DIR}/simsimd-${CORVASTA_SIMSIMD_VERSION}.tar.gz")
  if(EXISTS "${_archive}")
    file(SHA256 "${_archive}" _have)
    if(NOT _have STREQUAL CORVASTA_SIMSIMD_SHA256)
      file(REMOVE "${_archive}")
    endif()
  endif()
  if(NOT EXISTS "${_archive}")
    message(STATUS "Downloading SimSIMD ${CORVASTA_SIMSIMD_VERSION}")
    file(DOWNLOAD "${CORVASTA_SIMSIMD_URL}" "${_archive}.part"
         EXPECTED_HASH SHA256=${CORVASTA_SIMSIMD_SHA256} TLS_VERIFY ON STATUS _status)
    list(GET _status 0 _code)
    if(NOT _code EQUAL 0)
      file(REMOVE "${_archive}.part")
      message(FATAL_ERROR "Could not download SimSIMD from ${CORVASTA_SIMSIMD_URL}: ${_status}")
    endif()
    file(RENAME "${_archive}.part" "${_archive}")
  endif()
endif()
file(SHA256 "${_archive}" _have)
if(NOT _have STREQUAL CORVASTA_SIMSIMD_SHA256)
  message(FATAL_ERROR "SimSIMD archive ${_archive} does not have the expected SHA-256")
endif()

set(_src "${CMAKE_BINARY_DIR}/_deps/simsimd-${CORVASTA_SIMSIMD_VERSION}")
if(NOT EXISTS "${_src}/c/lib.c")
  file(ARCHIVE_EXTRACT INPUT "${_archive}" DESTINATION "${CMAKE_BINARY_DIR}/_deps")
endif()

add_library(corvasta_simsimd STATIC "${_src}/c/lib.c")
target_include_directories(corvasta_simsimd SYSTEM PUBLIC "${_src}/include")
target_compile_definitions(corvasta_simsimd PUBLIC
  SIMSIMD_DYNAMIC_DISPATCH=1 SIMSIMD_NATIVE_F16=0 SIMSIMD_NATIVE_BF16=0)
set_target_properties(corvasta_simsimd PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_compile_options(corvasta_simsimd PRIVATE -O3 -w)
