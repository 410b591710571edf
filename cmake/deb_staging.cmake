# Run by CPack on its staging tree before the package is made: the manual
# pages compressed, and the copyright and changelog files of a native
# Debian package's documentation folder.
file(GLOB_RECURSE kx_staged_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man1/*.1")
foreach(page ${kx_staged_pages})
  execute_process(COMMAND gzip -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(GLOB_RECURSE kx_staged_readme "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/kxvault/README.md")
foreach(readme ${kx_staged_readme})
  get_filename_component(doc "${readme}" DIRECTORY)
  file(WRITE "${doc}/copyright"
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: kxvault\n\n"
       "Files: *\n"
       "Copyright: 2026 the KXVAULT authors\n"
       "License: other\n"
       " See the project's source tree.\n")
  file(WRITE "${doc}/changelog"
       "kxvault (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
       "  * Package built from the project's CMake tree.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  Thu, 24 Dec 2026 00:00:00 +0000\n")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
