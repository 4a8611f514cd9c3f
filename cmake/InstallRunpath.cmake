# kel_install_runpath(DIR): every program and shared library defined in DIR and
# its subdirectories that sets no INSTALL_RPATH of its own gets a relative one
# for the install tree: a program finds the tree's shared libraries in
# <prefix>/${CMAKE_INSTALL_LIBDIR} from <prefix>/${CMAKE_INSTALL_BINDIR}, a
# library finds those it needs beside itself. An install under any prefix (and
# a DESTDIR copy) then runs without LD_LIBRARY_PATH or ldconfig; the build
# tree keeps its own absolute paths.
function(kel_install_runpath dir)
  file(RELATIVE_PATH bin_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(given ${target} INSTALL_RPATH)
    if(given)
      continue()
    elseif(type STREQUAL "EXECUTABLE")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
    elseif(type STREQUAL "SHARED_LIBRARY")
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kel_install_runpath(${subdir})
  endforeach()
endfunction()
