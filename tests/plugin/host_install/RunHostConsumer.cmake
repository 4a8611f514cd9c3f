# Installs the built tree into a scratch prefix, then builds a Lua host outside
# the tree (the README's host) against the installed host layer twice, through the CMake package
# kel_host and through pkg-config (kel_host.pc, with the code as the README shows it), and runs
# each with the installed plug-in: the packages carry the Lua include path LuaBitmap.h needs.
# With the logging off each prints the plug-in's registration line and the script's line the
# README shows, and nothing on standard error.
# Also checks that the manuals of kel-lua and kel-cancel and kel-lua's bash
# completion are installed.
#   cmake -DSRC=tests/plugin/host_install -DBIN=build -DWORK=scratch -DCXX=c++ [-DWARNINGS="-Wall ..."] -P RunHostConsumer.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../support/ScratchInstall.cmake)
file(GLOB plugin ${prefix}/lib*/libkel_AutoCrop.so.1)
if(NOT plugin)
  message(FATAL_ERROR "libkel_AutoCrop.so.1 not installed under ${prefix}")
endif()
foreach(file include/kel_host/LuaBitmap.h lib/pkgconfig/kel_host.pc lib/cmake/kel_host/kel_hostConfig.cmake
    share/man/man1/kel-lua.1 share/man/man1/kel-cancel.1 share/bash-completion/completions/kel-lua)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "${file} not installed")
  endif()
endforeach()

# The README's host.cpp and the lines it prints for card.lua: the first cpp block
# and the block after "It prints, for the card script:" in its host section.
function(readme_block text start marker out)
  string(FIND "${text}" "${start}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README: no \"${start}\"")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README: no \"${marker}\" after \"${start}\"")
  endif()
  string(LENGTH "${marker}" length)
  math(EXPR at "${at} + ${length}")
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "\n```\n" at)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" 0 ${at} text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
file(READ ${SRC}/../../../README.md readme)
set(section "### The host layer, from outside the tree")
readme_block("${readme}" "${section}" "```cpp\n" readme_host)
readme_block("${readme}" "${section}" "It prints, for the card script:\n\n```\n" readme_prints)
file(WRITE ${WORK}/readme/host.cpp "${readme_host}")

# Runs a host on card.lua: its standard output must be what the README shows,
# its standard error empty.
function(run_host host)
  execute_process(COMMAND ${host} ${SRC}/consumer/card.lua ${plugin}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL readme_prints OR NOT err STREQUAL "")
    message(FATAL_ERROR "${host} (exit ${rc}) printed\n${out}on standard error\n${err}\n"
      "instead of the README's\n${readme_prints}and nothing on standard error")
  endif()
endfunction()

# WARNINGS: the tree's warning options, one string.
separate_arguments(warnings UNIX_COMMAND "${WARNINGS}")
run(${CMAKE_COMMAND} -S ${SRC}/consumer -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${WARNINGS}")
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
run_host(${WORK}/cmake-build/host)

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs kel_host)
string(STRIP "${run_output}" flags)
message(STATUS "pkg-config kel_host: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} ${warnings} ${WORK}/readme/host.cpp ${flags} -o ${WORK}/pc-host)
run_host(${WORK}/pc-host)
