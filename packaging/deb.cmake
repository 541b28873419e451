# The Debian package. Debian keeps man pages and the changelog gzipped, so the
# package carries its own compressed copies instead of the plain man page that
# `cmake --install` puts under the prefix.
set(deb_dir ${CMAKE_CURRENT_BINARY_DIR}/deb)
# Each changelog entry states its own version; the newest must be this one.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog deb_newest LIMIT_COUNT 1)
if(NOT deb_newest MATCHES "^zelvohash \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for ${PROJECT_VERSION} at its top")
endif()
set(deb_gz ${deb_dir}/changelog.gz)
add_custom_command(
  OUTPUT ${deb_dir}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${deb_dir}
  COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${deb_dir}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  VERBATIM)
set(deb_prefix /usr)
# The package's pages name the package's own folders, whatever this build's prefix.
function(zelvo_deb_page page)
  set(CMAKE_INSTALL_FULL_DOCDIR ${deb_prefix}/${CMAKE_INSTALL_DOCDIR})
  configure_file(${PROJECT_SOURCE_DIR}/src/${page}.in ${deb_dir}/${page} @ONLY)
endfunction()
foreach(page ${zelvo_pages})
  zelvo_deb_page(${page})
  add_custom_command(
    OUTPUT ${deb_dir}/${page}.gz
    COMMAND gzip -9nc ${deb_dir}/${page} > ${deb_dir}/${page}.gz
    DEPENDS ${deb_dir}/${page}
    VERBATIM)
  list(APPEND deb_gz ${deb_dir}/${page}.gz)
  install(FILES ${deb_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT debian
          EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(deb_files ALL DEPENDS ${deb_gz})
install(FILES ${deb_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvohash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project has no mail domain or web page yet: an address under the reserved
# .invalid domain, plainly a placeholder, and no Homepage field.
set(CPACK_PACKAGE_CONTACT "zelvohash developers <zelvohash@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${deb_prefix})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL runtime debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "identify console game images by their hashes")
set(CPACK_PACKAGE_DESCRIPTION
    "zelvohash reads one ROM image and prints the hashes that ROM catalogues
list it by: SNES and Genesis images padded to their cartridge size, the Lynx
data behind its header, the NES program ROM behind an iNES header, and the
plain MD5 of the whole file. Each line is an MD5 digest over a byte stream
that the method defines exactly. zelvohash-scan hashes whole collections
with it on every core and checks them later against a saved list.")
include(CPack)
