# GNU libiconv, compiled from the source that the registry package "iconv"
# carries (libiconv 1.14 with a configured iconv.h). The tarball is fetched by
# scripts/fetch-iconv.sh and checked here against the committed checksum.
set(ICONV_TARBALL "${CMAKE_SOURCE_DIR}/.deps/iconv-3.0.1.tgz" CACHE FILEPATH
    "The iconv@3.0.1 registry tarball")
file(STRINGS "${CMAKE_SOURCE_DIR}/deps/iconv.sha256" _iconv_sum_line LIMIT_COUNT 1)
string(REGEX MATCH "^[0-9a-f]+" ICONV_SHA256 "${_iconv_sum_line}")

if(NOT EXISTS "${ICONV_TARBALL}")
  message(FATAL_ERROR "${ICONV_TARBALL} is missing: run scripts/fetch-iconv.sh (make does)")
endif()
file(SHA256 "${ICONV_TARBALL}" _iconv_actual)
if(NOT _iconv_actual STREQUAL ICONV_SHA256)
  message(FATAL_ERROR "${ICONV_TARBALL}: SHA-256 ${_iconv_actual}, expected ${ICONV_SHA256}")
endif()

set(ICONV_SRC "${CMAKE_BINARY_DIR}/_deps/iconv-${ICONV_SHA256}")
if(NOT EXISTS "${ICONV_SRC}/package/deps/libiconv/lib/iconv.c")
  file(REMOVE_RECURSE "${ICONV_SRC}")
  file(ARCHIVE_EXTRACT INPUT "${ICONV_TARBALL}" DESTINATION "${ICONV_SRC}")
endif()

add_library(gnu_iconv STATIC
  "${ICONV_SRC}/package/deps/libiconv/lib/iconv.c"
  "${ICONV_SRC}/package/support/localcharset.c")
target_include_directories(gnu_iconv SYSTEM PUBLIC "${ICONV_SRC}/package/support")
target_include_directories(gnu_iconv PRIVATE
  "${ICONV_SRC}/package/deps/libiconv/lib"
  "${ICONV_SRC}/package/deps/libiconv/include")
# ENABLE_EXTRA turns on libiconv's extra charsets.
target_compile_definitions(gnu_iconv PRIVATE ICONV_CONST=const ENABLE_EXTRA=1
  LIBDIR="/usr/local/lib" BUILDING_LIBICONV BUILDING_LIBCHARSET IN_LIBRARY)
# libiconv shifts bytes into the sign bit of an int (its UTF-32 decoders);
# that is upstream code, so the shift check is off for it in sanitizer builds.
target_compile_options(gnu_iconv PRIVATE -w -fno-sanitize=shift)
set_target_properties(gnu_iconv PROPERTIES POSITION_INDEPENDENT_CODE ON)
