# The Debian package. Debian keeps man pages and the changelog gzipped, so the
# package carries its own compressed copies instead of the plain man page that
# `cmake --install` puts under the prefix.
set(deb_dir ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${deb_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${deb_dir}/zelvohash.1.gz ${deb_dir}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/zelvohash.1 > ${deb_dir}/zelvohash.1.gz
  COMMAND gzip -9nc ${deb_dir}/changelog > ${deb_dir}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/zelvohash.1 ${deb_dir}/changelog
  VERBATIM)
add_custom_target(deb_files ALL DEPENDS ${deb_dir}/zelvohash.1.gz ${deb_dir}/changelog.gz)
install(FILES ${deb_dir}/zelvohash.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${deb_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvohash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "The zelvohash developers <developers@zelvohash.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL runtime debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://zelvohash.org/")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "identify console game images by their hashes")
set(CPACK_PACKAGE_DESCRIPTION
    "zelvohash reads one ROM image and prints the hashes that ROM catalogues
list it by: SNES and Genesis images padded to their cartridge size, the Lynx
data behind its header, the NES program ROM behind an iNES header, and the
plain MD5 of the whole file. Each line is an MD5 digest over a byte stream
that the method defines exactly.")
include(CPack)
