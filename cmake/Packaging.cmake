# Install rules, the manual page and the Debian package. The version comes
# from project() alone; the manual page and the package both take it here.

include(GNUInstallDirs)

install(TARGETS klammerer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(KLAMMERER_MAN_PAGE ${PROJECT_BINARY_DIR}/man/klammerer.1)
configure_file(${PROJECT_SOURCE_DIR}/man/klammerer.1.in ${KLAMMERER_MAN_PAGE} @ONLY)
install(FILES ${KLAMMERER_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The licence asks to go along with every copy.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(KLAMMERER_MAINTAINER "klammerer developers <klammerer-dev@users.noreply.github.com>")

# The package's copyright file, machine-readable, with the holder and the
# text taken from LICENSE so that the two cannot drift apart: the text from
# "Permission" on, each line indented, an empty one written as " .".
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE KLAMMERER_COPYRIGHT REGEX "^Copyright ")
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" KLAMMERER_COPYRIGHT "${KLAMMERER_COPYRIGHT}")
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" start)
if(start LESS 0 OR NOT KLAMMERER_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no copyright line or no permission text")
endif()
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
set(KLAMMERER_LICENSE_TEXT " ${licence}")
set(KLAMMERER_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${KLAMMERER_DEB_DIR}/copyright @ONLY)
# A package with no Debian revision in its version is native: its one
# changelog is changelog.gz, and the top entry carries the version above.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${KLAMMERER_DEB_DIR}/changelog @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME klammerer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "klammerer developers")
set(CPACK_PACKAGE_CONTACT ${KLAMMERER_MAINTAINER})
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

# Debian ships manual pages compressed, and the copyright file and the
# changelog in place of LICENSE; the plain install keeps klammerer.1 and
# LICENSE.
if(NOT CMAKE_VERSION VERSION_LESS 3.19)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/CompressManPage.cmake.in
                 ${PROJECT_BINARY_DIR}/CompressManPage.cmake @ONLY)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/DebianDocs.cmake.in
                 ${PROJECT_BINARY_DIR}/DebianDocs.cmake @ONLY)
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/CompressManPage.cmake
                              ${PROJECT_BINARY_DIR}/DebianDocs.cmake)
endif()

include(CPack)
