# For the scripts that check the installed tree: run(COMMAND...) runs a
# command and stops the script with its output when it fails, leaving its
# standard output in run_output; the build tree BIN is installed into a fresh
# scratch prefix ${WORK}/prefix (the variable prefix).
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
run(${CMAKE_COMMAND} --install ${BIN} --prefix ${prefix})
