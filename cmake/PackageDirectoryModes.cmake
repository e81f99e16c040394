# Run by CPack between staging the installation and packing it (CPACK_PRE_BUILD_SCRIPTS). The
# staged directories were made by mkdir(2) under the packager's umask, and the package keeps their
# modes: under umask 077 dpkg would unpack /usr/share/doc/qz_tls_client and its siblings as 0700,
# closed to everyone but root. Every packaged directory is 0755, whoever builds the package. The
# files already have fixed modes (0644, the binary 0755).
file(GLOB_RECURSE staged_directories LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS staged_directories)
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
