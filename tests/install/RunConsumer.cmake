# Installs the built tree into a scratch prefix, then builds a program outside
# the tree against it twice: through the CMake package and through pkg-config.
# Also checks that the shared library exports nothing but the class members and
# the plug-in entry, and that the installed programs and libraries find the
# tree's libraries from where they lie, without the loader's environment.
include(${CMAKE_CURRENT_LIST_DIR}/../support/ScratchInstall.cmake)
# WARNINGS: the tree's warning options, one string.
separate_arguments(warnings UNIX_COMMAND "${WARNINGS}")
run(${CMAKE_COMMAND} -S ${SRC}/consumer -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_CXX_FLAGS=${WARNINGS}")
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
# CMake's build tree points the program at the library; the library finds its
# own dependencies beside it.
run(env -i ${WORK}/cmake-build/consumer)
message(STATUS "CMake package consumer: ${run_output}")
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs kel_AutoCrop)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} ${warnings} ${SRC}/consumer/main.cpp ${flags} -o ${WORK}/pc-consumer)
run(${WORK}/pc-consumer)
message(STATUS "pkg-config consumer: ${run_output}")

file(GLOB lib ${prefix}/lib/libkel_AutoCrop.so.1)
if(NOT lib)
  message(FATAL_ERROR "libkel_AutoCrop.so.1 not installed")
endif()
run(nm -D --defined-only -C ${lib})
string(REPLACE "\n" ";" symbols "${run_output}")
foreach(line IN LISTS symbols)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES " (CImageAutoCrop::|kel::FindItems\\(|kel::ContentName\\(|kel::LidKindName\\(|kel::ItemBasisName\\(|kel::SetDetectionThreads\\(|kel::DetectionThreads\\(|register_in_engine)")
    message(FATAL_ERROR "unexpected export: ${line}")
  endif()
endforeach()

# Nothing of the tests ships: no straightforward form (the *Reference
# functions of kel_reference) and no test switch (allocation-failure injection,
# full boundary clears), among all symbols of the library, local ones included.
run(nm -C ${lib})
if(NOT run_output MATCHES "DetectCropRect\\(")
  message(FATAL_ERROR "nm shows no local symbols of ${lib}; the check needs its symbol table")
endif()
string(REPLACE "\n" ";" symbols "${run_output}")
foreach(line IN LISTS symbols)
  if(line MATCHES "Reference|AllocationFailure|AllocationCount|tFailAt|FullBoundaryClears|__wrap_")
    message(FATAL_ERROR "test-only code in the shipped library: ${line}")
  endif()
endforeach()
message(STATUS "no straightforward form and no test switch in ${lib}")

# Every manual installed under share/man/man1 belongs to a program installed
# under bin that runs: a manual without its program (or the reverse, for the
# tools of this tree that have manuals) is an install fault.
file(GLOB manuals RELATIVE ${prefix}/share/man/man1 ${prefix}/share/man/man1/*.1)
foreach(manual IN LISTS manuals)
  string(REGEX REPLACE "\\.1$" "" program ${manual})
  if(NOT EXISTS ${prefix}/bin/${program})
    message(FATAL_ERROR "manual ${manual} installed without bin/${program}")
  endif()
  run(${prefix}/bin/${program} --help)
endforeach()
foreach(program autocrop kel-scangen)
  if(EXISTS ${prefix}/bin/${program} AND NOT EXISTS ${prefix}/share/man/man1/${program}.1)
    message(FATAL_ERROR "bin/${program} installed without its manual")
  endif()
endforeach()
message(STATUS "manuals and programs installed together: ${manuals}")

# Every program and shared library of the install finds every library it
# needs with a clean environment (no LD_LIBRARY_PATH, no ldconfig for the
# scratch prefix), and every program runs so.
file(GLOB installed ${prefix}/bin/* ${prefix}/lib/*.so.*.*)
foreach(file IN LISTS installed)
  file(READ ${file} magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    run(env -i ldd ${file})
    if(run_output MATCHES "([^\n]*not found)")
      message(FATAL_ERROR "${file}: ${CMAKE_MATCH_1}")
    endif()
  endif()
  if(file MATCHES "/bin/")
    run(env -i ${file} --help)
  endif()
endforeach()
message(STATUS "programs and libraries load with a clean environment: ${installed}")
