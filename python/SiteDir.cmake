# Run by cmake --install (install(CODE) includes it): decides where the
# package goes for the prefix given at install time (CMAKE_INSTALL_PREFIX,
# DESTDIR left out), by asking the interpreter KEL_PYTHON_EXECUTABLE which of
# its site directories (the system ones, then the user site) lies under that
# prefix in the lib/pythonX.Y/...-packages layout. A prefix the interpreter
# does not read gets the directory its own layout gives that prefix, and one
# line saying to add it to PYTHONPATH. Leaves the directory, relative to the
# prefix, in KEL_PYTHON_SITE.
set(_kel_ask [=[
import os, re, site, sys, sysconfig
prefix = os.path.realpath(sys.argv[1])
read = list(site.getsitepackages())
if site.ENABLE_USER_SITE:
    read.append(site.getusersitepackages())
for d in read:
    rel = os.path.relpath(os.path.realpath(d), prefix)
    if re.fullmatch(r"lib[^/]*/python[^/]*/(site|dist)-packages", rel):
        print("read", rel)
        sys.exit(0)
d = sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
rel = os.path.relpath(d, prefix)
# Debian's interpreter names its site directories dist-packages.
if any(p.endswith("dist-packages") for p in read):
    rel = re.sub(r"site-packages$", "dist-packages", rel)
print("unread", rel)
]=])
execute_process(COMMAND ${KEL_PYTHON_EXECUTABLE} -E -c "${_kel_ask}" "${CMAKE_INSTALL_PREFIX}"
  RESULT_VARIABLE _kel_rc OUTPUT_VARIABLE _kel_answer ERROR_VARIABLE _kel_err
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _kel_rc EQUAL 0 OR NOT _kel_answer MATCHES "^(read|unread) (.+)$")
  message(FATAL_ERROR "kel_autocrop: ${KEL_PYTHON_EXECUTABLE} does not say where its packages "
    "go under ${CMAKE_INSTALL_PREFIX}: ${_kel_err}")
endif()
set(KEL_PYTHON_SITE ${CMAKE_MATCH_2})
if(CMAKE_MATCH_1 STREQUAL "unread")
  message(NOTICE "kel_autocrop: ${KEL_PYTHON_EXECUTABLE} does not read ${CMAKE_INSTALL_PREFIX}; "
    "add ${CMAKE_INSTALL_PREFIX}/${KEL_PYTHON_SITE} to PYTHONPATH")
endif()
