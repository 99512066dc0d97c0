# cmake -DSOURCE=... -DTARGET=... [-DVERSION=...] [-DCOMPRESS=ON] -P compress_file.cmake
# Copies SOURCE to TARGET with @VERSION@ filled in, and gzips it with neither
# name nor time in the header (so the bytes depend on the content alone) when
# COMPRESS is on; TARGET then names the .gz.
if(COMPRESS)
  set(plain "${TARGET}.plain")
else()
  set(plain "${TARGET}")
endif()
configure_file("${SOURCE}" "${plain}" @ONLY)
if(COMPRESS)
  execute_process(COMMAND gzip -9 -n -c "${plain}" OUTPUT_FILE "${TARGET}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${plain} failed: ${status}")
  endif()
  file(REMOVE "${plain}")
endif()
