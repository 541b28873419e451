# The Python module zelvohash: pure Python over libzelvohash.so.1, so one copy
# serves every Python 3. `cmake --install` puts it in the prefix's module
# folder for the Python 3 found here, with a note of where the library went
# beside it, so that the module loads the library installed with it before any
# other.
option(ZELVOHASH_PYTHON "Install (when Python 3 is found) and package the Python module" ON)
set(zelvo_python_files python/zelvohash/__init__.py python/zelvohash/__main__.py
                       python/zelvohash/_library.py python/zelvohash/py.typed)
if(ZELVOHASH_PYTHON)
  find_package(Python3 COMPONENTS Interpreter)
endif()
if(ZELVOHASH_PYTHON AND Python3_FOUND)
  # Debian's Python searches dist-packages under /usr/local and /usr, others site-packages.
  set(zelvo_ask_python
      "import sys, sysconfig"
      "debian = 'deb_system' in sysconfig.get_scheme_names()"
      "site = 'dist-packages' if debian else 'site-packages'"
      "print('lib/python%d.%d/%s' % (sys.version_info[0], sys.version_info[1], site))")
  list(JOIN zelvo_ask_python "\n" zelvo_ask_python)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c "${zelvo_ask_python}"
    OUTPUT_VARIABLE zelvo_python_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(ZELVOHASH_PYTHON_DIR ${zelvo_python_dir}
      CACHE PATH "Folder of the Python module zelvohash, relative to the prefix or absolute")
  install(FILES ${zelvo_python_files} DESTINATION ${ZELVOHASH_PYTHON_DIR}/zelvohash
          COMPONENT python)
  # Both folders are known only when installing: `cmake --install --prefix` may choose.
  install(
    CODE "
    set(zelvo_module_dir [[${ZELVOHASH_PYTHON_DIR}/zelvohash]])
    set(zelvo_library_dir [[${CMAKE_INSTALL_LIBDIR}]])
    foreach(dir zelvo_module_dir zelvo_library_dir)
      cmake_path(ABSOLUTE_PATH \${dir} BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\" NORMALIZE)
    endforeach()
    cmake_path(RELATIVE_PATH zelvo_library_dir BASE_DIRECTORY \"\${zelvo_module_dir}\")
    file(WRITE [[${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py]]
         \"# Written by cmake --install: the folder of libzelvohash, from this one.\\n\"
         \"LIBRARY_DIR = \\\"\${zelvo_library_dir}\\\"\\n\")"
    COMPONENT python)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
          DESTINATION ${ZELVOHASH_PYTHON_DIR}/zelvohash COMPONENT python)
elseif(ZELVOHASH_PYTHON)
  message(STATUS "No Python 3 found: the zelvohash module is packaged but not installed")
endif()
