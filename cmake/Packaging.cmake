# Install rules, the manual page and the Debian package; on Windows a zip.
# The version comes from project() alone; the manual page and the package
# both take it here.

include(GNUInstallDirs)

if(WIN32)
  # klammerer-VERSION-win64.zip: a folder to unpack anywhere, the program
  # beside its documents. The licence goes in when the tree has one.
  install(TARGETS klammerer RUNTIME DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . OPTIONAL)
  set(CPACK_GENERATOR ZIP)
else()
  install(TARGETS klammerer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(KLAMMERER_MAN_PAGE ${PROJECT_BINARY_DIR}/man/klammerer.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/klammerer.1.in ${KLAMMERER_MAN_PAGE} @ONLY)
  install(FILES ${KLAMMERER_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME klammerer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "klammerer developers")
set(CPACK_PACKAGE_CONTACT "klammerer developers <klammerer@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "patches marked sections of HTML pages in place")
set(CPACK_PACKAGE_DESCRIPTION
  "klammerer replaces what stands between a pair of section markers in an
HTML page (<!--TAG--> ... <!--/TAG--> or <TAG> ... </TAG>) with a text, the
content of a replace file that can pull the old content back in, or the
page's own modification date or time. The old page is kept as a backup and
the page is never left half written. The program talks German.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME klammerer)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Debian ships manual pages compressed; the plain install keeps klammerer.1.
if(NOT WIN32 AND NOT CMAKE_VERSION VERSION_LESS 3.19)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/CompressManPage.cmake.in
                 ${PROJECT_BINARY_DIR}/CompressManPage.cmake @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/CompressManPage.cmake)
endif()

include(CPack)
