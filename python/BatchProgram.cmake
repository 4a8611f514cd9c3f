# Run by cmake --install after the package is in place (KEL_PYTHON_SITE, relative
# to the prefix or absolute): writes kel-autocrop-batch from KEL_BATCH_TEMPLATE
# into a folder of KEL_BATCH_WORK of its own for the destination (installs to
# several places may run at once) and installs it under <prefix>/KEL_BINDIR,
# with the way from there to the package written into it.
set(_kel_site ${KEL_PYTHON_SITE})
if(NOT IS_ABSOLUTE "${_kel_site}")
  set(_kel_site ${CMAKE_INSTALL_PREFIX}/${_kel_site})
endif()
file(RELATIVE_PATH KEL_BATCH_TO_SITE ${CMAKE_INSTALL_PREFIX}/${KEL_BINDIR} ${_kel_site})
string(MD5 _kel_key "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(_kel_program ${KEL_BATCH_WORK}/${_kel_key}/kel-autocrop-batch)
configure_file(${KEL_BATCH_TEMPLATE} ${_kel_program} @ONLY)
file(INSTALL ${_kel_program} DESTINATION ${CMAKE_INSTALL_PREFIX}/${KEL_BINDIR}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
