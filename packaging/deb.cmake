# The Debian packages: zelvohash (the programs), libzelvohash1 (the shared
# library, named by its soname as Debian names libraries, so that a program
# built against it keeps running while a newer major version installs beside
# it) and libzelvohash-dev (what programs build against). Debian keeps man
# pages and changelogs gzipped, so the packages carry their own compressed
# copies instead of the plain pages that `cmake --install` puts under the
# prefix, and each package has its own copyright and changelog.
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
  set(CMAKE_INSTALL_FULL_DATADIR ${deb_prefix}/${CMAKE_INSTALL_DATADIR})
  configure_file(${PROJECT_SOURCE_DIR}/src/${page}.in ${deb_dir}/${page} @ONLY)
endfunction()
foreach(page ${zelvo_pages} zelvohash.3)
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(component debian)
  if(section STREQUAL 3)
    set(component debian-development)
    configure_file(${PROJECT_SOURCE_DIR}/src/${page} ${deb_dir}/${page} COPYONLY)
  else()
    zelvo_deb_page(${page})
  endif()
  add_custom_command(
    OUTPUT ${deb_dir}/${page}.gz
    COMMAND gzip -9nc ${deb_dir}/${page} > ${deb_dir}/${page}.gz
    DEPENDS ${deb_dir}/${page}
    VERBATIM)
  list(APPEND deb_gz ${deb_dir}/${page}.gz)
  install(FILES ${deb_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(deb_files ALL DEPENDS ${deb_gz})
foreach(component_package debian:zelvohash debian-library:libzelvohash1
                          debian-development:libzelvohash-dev)
  string(REPLACE ":" ";" component_package ${component_package})
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  install(FILES ${deb_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component}
          EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zelvohash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The project has no mail domain or web page yet: an address under the reserved
# .invalid domain, plainly a placeholder, and no Homepage field.
set(CPACK_PACKAGE_CONTACT "zelvohash developers <zelvohash@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${deb_prefix})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL runtime debian library debian-library development debian-development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary in front of every package's description unless it is
# CPack's own default: each package below states its own synopsis instead.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
include(CPackComponent)
foreach(group_components programs:runtime:debian shlib:library:debian-library
                         dev:development:debian-development)
  string(REPLACE ":" ";" group_components ${group_components})
  list(POP_FRONT group_components group)
  cpack_add_component_group(${group})
  foreach(component ${group_components})
    cpack_add_component(${component} GROUP ${group})
  endforeach()
endforeach()

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME zelvohash)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION
    "identify console game images by their hashes
zelvohash reads one ROM image and prints the hashes that ROM catalogues
list it by: SNES and Genesis images padded to their cartridge size, the Lynx
data behind its header, the NES program ROM behind an iNES header, and the
plain MD5 of the whole file. Each line is an MD5 digest over a byte stream
that the method defines exactly. zelvohash-scan hashes whole collections
with it on every core and checks them later against a saved list.")

set(CPACK_DEBIAN_SHLIB_PACKAGE_NAME libzelvohash1)
set(CPACK_DEBIAN_SHLIB_PACKAGE_SECTION libs)
# The shlibs file tells dpkg-shlibdeps what a program built against the
# library depends on; ldconfig runs by trigger, as Debian's libraries do.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_SHLIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/triggers)
set(CPACK_DEBIAN_SHLIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-post-build.cmake)
set(CPACK_DEBIAN_SHLIB_DESCRIPTION
    "identify console game images by their hashes (shared library)
libzelvohash gives C and C++ programs the lines that zelvohash prints for a
ROM image: SNES, Genesis, Lynx, NES and plain MD5 digests, each over the
byte stream its method defines, from a file, a buffer, bytes pushed in
pieces or the members of an archive. It keeps no global state and is safe
to call from many threads.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzelvohash-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The static library reads archives through libarchive and zlib: a static link
# needs their development files.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libzelvohash1 (= ${PROJECT_VERSION}), libarchive-dev, zlib1g-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "identify console game images by their hashes (development files)
libzelvohash gives C and C++ programs the lines that zelvohash prints for a
ROM image. This package holds the header, the static library, the link for
the shared one, the pkg-config file, the CMake package and the manual.")

# python3-zelvohash: the Python module, where Debian's Python finds packaged
# modules. Pure Python, so one package serves every architecture, over the
# library of each.
if(ZELVOHASH_PYTHON)
  install(FILES ${zelvo_python_files} DESTINATION lib/python3/dist-packages/zelvohash
          COMPONENT debian-python EXCLUDE_FROM_ALL)
  install(FILES ${deb_dir}/changelog.gz ${CMAKE_CURRENT_LIST_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-zelvohash COMPONENT debian-python
          EXCLUDE_FROM_ALL)
  list(APPEND CPACK_COMPONENTS_ALL debian-python)
  cpack_add_component_group(python)
  cpack_add_component(debian-python GROUP python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-zelvohash)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3:any (>= 3.9~), libzelvohash1 (>= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "identify console game images by their hashes (Python 3 module)
The module zelvohash gives Python programs the lines that zelvohash prints
for a ROM image: SNES, Genesis, Lynx, NES and plain MD5 digests, from a file,
bytes in memory or a stream of pieces, through libzelvohash. Threads hash in
parallel, and python3 -m zelvohash FILE prints what zelvohash FILE prints.")
endif()
include(CPack)
