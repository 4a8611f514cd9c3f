# cmake -DSRC=<source tree> -DCLANG_FORMAT=<clang-format> -P CheckFormat.cmake
# Fails when a C++ file of the tree differs from what clang-format makes of it
# with the tree's own .clang-format; names every such file.
file(GLOB_RECURSE files RELATIVE ${SRC}
  ${SRC}/AutoCrop/*.cpp ${SRC}/AutoCrop/*.h
  ${SRC}/Include/*.h ${SRC}/host/*.cpp ${SRC}/host/*.h
  ${SRC}/tools/*.cpp ${SRC}/tools/*.h
  ${SRC}/tests/*.cpp ${SRC}/tests/*.h
  ${SRC}/bench/*.cpp ${SRC}/bench/*.h
  ${SRC}/fuzz/*.cpp ${SRC}/fuzz/*.h
  ${SRC}/python/*.cpp ${SRC}/python/*.h)
# The self-test's deliberately unformatted file is checked only by the self-test.
if(NOT SRC MATCHES "/format_fault$")
  list(FILTER files EXCLUDE REGEX "format_fault/")
endif()
set(bad "")
foreach(f IN LISTS files)
  execute_process(COMMAND ${CLANG_FORMAT} --style=file --dry-run --Werror ${SRC}/${f}
    WORKING_DIRECTORY ${SRC} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    list(APPEND bad ${f})
  endif()
endforeach()
list(LENGTH files n)
if(bad)
  string(REPLACE ";" "\n  " shown "${bad}")
  message(FATAL_ERROR "not formatted (run clang-format -i on them):\n  ${shown}")
endif()
message(STATUS "${n} files formatted")
