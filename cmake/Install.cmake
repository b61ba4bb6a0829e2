# cmake --install: the library with its package config (find_package(Quillon) and
# Quillon::quillon) and quillon.pc, the public headers, the programs, and www/ in
# share/quillon/www (where the programs look for it once installed). cpack -G DEB packs
# the same tree.
include(CMakePackageConfigHelpers)

install(TARGETS quillon EXPORT QuillonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT QuillonTargets NAMESPACE Quillon::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quillon)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuillonConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quillon)
# 4.4 asks for any 4.x from 4.4 on.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillonConfig.cmake
  ${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Quillon)

file(RELATIVE_PATH QUILLON_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QUILLON_PC_TO_PREFIX "${QUILLON_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillon.pc.in ${PROJECT_BINARY_DIR}/quillon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The public headers, then the src/ headers they reach, found by the compiler itself so that
# the list follows the include lines.
file(GLOB QUILLON_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/include/quillon/*.h)
install(FILES ${QUILLON_PUBLIC_HEADERS} ${PROJECT_BINARY_DIR}/include/quillon/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon)
install(CODE "
  set(QUILLON_CXX \"${CMAKE_CXX_COMPILER}\")
  set(QUILLON_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(QUILLON_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(QUILLON_PUBLIC_HEADERS \"${QUILLON_PUBLIC_HEADERS}\")
  set(QUILLON_DETAIL_DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/quillon/detail\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/InstallDetailHeaders.cmake\")")

if(QUILLON_BUILD_PROGRAMS)
  install(TARGETS quillon-server quillon-cert RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(TARGET quillon-window)
    install(TARGETS quillon-window RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/www/ DESTINATION ${CMAKE_INSTALL_DATADIR}/quillon/www)
endif()

# cpack -G DEB: one package with the programs, the library and its headers.
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "Quillon developers")
set(CPACK_PACKAGE_CONTACT "Quillon developers <quillon@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket and HTTP server library with a demo application")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, zlib1g, libstdc++6, libc6")
if(TARGET quillon-window)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libqt6widgets6")
endif()
# gzip keeps packing quick; the package is for local installs, not an archive.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)
