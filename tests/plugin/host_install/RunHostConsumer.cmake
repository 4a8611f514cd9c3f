# Installs the built tree into a scratch prefix, then builds a Lua host outside
# the tree (the README's host) against the installed host layer twice, through the CMake package
# kel_host and through pkg-config (kel_host.pc), and runs each with the
# installed plug-in: the packages carry the Lua include path LuaBitmap.h needs.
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

# WARNINGS: the tree's warning options, one string.
separate_arguments(warnings UNIX_COMMAND "${WARNINGS}")
run(${CMAKE_COMMAND} -S ${SRC}/consumer -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
  -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${WARNINGS}")
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
run(${WORK}/cmake-build/host ${SRC}/consumer/card.lua ${plugin})
message(STATUS "CMake package host: ${run_output}")

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs kel_host)
string(STRIP "${run_output}" flags)
message(STATUS "pkg-config kel_host: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} ${warnings} ${SRC}/consumer/host.cpp ${flags} -o ${WORK}/pc-host)
run(${WORK}/pc-host ${SRC}/consumer/card.lua ${plugin})
message(STATUS "pkg-config host: ${run_output}")
