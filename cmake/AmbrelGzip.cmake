# Writes OUT, the gzip-compressed copy of IN, without name or time in its header (gzip -n), so the same text always gives the
# same bytes. Run as cmake -DIN=... -DOUT=... -P AmbrelGzip.cmake.
execute_process(COMMAND gzip -9 -n -c INPUT_FILE ${IN} OUTPUT_FILE ${OUT}.part RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUT}.part)
  message(FATAL_ERROR "gzip -9 -n -c < ${IN} failed: ${status}")
endif()
file(RENAME ${OUT}.part ${OUT})
