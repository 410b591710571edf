# The Debian package: `cpack -G DEB` in a configured, built tree makes
# kxvault_VERSION_ARCH.deb of what `cmake --install` puts under /usr (the
# programs stripped), with the manual pages compressed and the changelog
# and copyright files Debian asks of a native package
# (cmake/deb_staging.cmake), and the
# library dependencies dpkg-shlibdeps finds.
set(CPACK_PACKAGE_NAME kxvault)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back up and restore a KORVAX bulletin-board system")
set(CPACK_PACKAGE_DESCRIPTION "KXVAULT backs up the files of a KORVAX bulletin-board system into sixteen
ZIP archives on a backup drive and restores them, in the style of a DOS
text-mode utility. It brings its own archivers, pkzip and pkunzip.")
set(KX_PACKAGE_MAINTAINER "KXVAULT maintainers <kxvault@example.org>"
    CACHE STRING "The Debian package's maintainer, name <address>")
set(CPACK_PACKAGE_CONTACT "${KX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The archivers open libzip when they first need it (dlopen), which
# dpkg-shlibdeps cannot see: its package is named here, from the library
# the build found.
file(REAL_PATH "${pkgcfg_lib_LIBZIP_zip}" kx_libzip_real)
execute_process(COMMAND dpkg-query -S "${kx_libzip_real}" OUTPUT_VARIABLE kx_libzip_owner
                RESULT_VARIABLE kx_libzip_status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(kx_libzip_status EQUAL 0 AND kx_libzip_owner MATCHES "^([^:]+):")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_staging.cmake)
include(CPack)
