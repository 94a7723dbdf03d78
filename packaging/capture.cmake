# Runs a command and writes its standard output to a file, failing the build
# when the command fails or prints nothing. Used for the completion scripts
# (printed by the built binary) and the compressed manual page.
#   cmake -DOUTPUT=<file> -DCOMMAND=<cmd;args...> -P capture.cmake
if(NOT OUTPUT OR NOT COMMAND)
  message(FATAL_ERROR "capture.cmake needs OUTPUT and COMMAND")
endif()
execute_process(
  COMMAND ${COMMAND}
  OUTPUT_FILE "${OUTPUT}.tmp"
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
file(SIZE "${OUTPUT}.tmp" size)
if(NOT rc EQUAL 0 OR size EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${COMMAND} failed (status ${rc}, ${size} bytes): ${err}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
