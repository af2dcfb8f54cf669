# pkg-config files, installed into <libdir>/pkgconfig beside the CMake package.
#
# A .pc file names its prefix literally, and the prefix is only known when
# installing (`cmake --install --prefix ...`, or CPack's staging for /usr).
# So cmake/<name>.pc.in is configured twice: here, with everything but the
# prefix, and by an install-time step that fills in CMAKE_INSTALL_PREFIX.

# Directories relative to ${prefix}, unless the cache gives absolute ones.
foreach(_velmora_dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_velmora_dir}}")
    set(VELMORA_PC_${_velmora_dir} "${CMAKE_INSTALL_${_velmora_dir}}")
  else()
    set(VELMORA_PC_${_velmora_dir} "\${prefix}/${CMAKE_INSTALL_${_velmora_dir}}")
  endif()
endforeach()
unset(_velmora_dir)
# Left for the install-time step (configure_file does not expand it twice).
set(VELMORA_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")

# velmora_install_pkgconfig(<name> <component>): installs <name>.pc from
# cmake/<name>.pc.in as part of <component>.
function(velmora_install_pkgconfig name component)
  set(staged ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc.staged)
  set(final ${PROJECT_BINARY_DIR}/pkgconfig/${name}.pc)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.pc.in ${staged} @ONLY)
  install(CODE "configure_file(\"${staged}\" \"${final}\" @ONLY)" COMPONENT ${component})
  install(FILES ${final} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT ${component})
endfunction()
