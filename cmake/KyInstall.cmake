# `cmake --install` lays out the public headers, the library and a package
# configuration, so a host's CMake project can say find_package(KyExtensions)
# and link KyExtensions::KyExtensions.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS KyExtensions EXPORT KyExtensionsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/KyExtensions DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KyExtensionsTargets NAMESPACE KyExtensions::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KyExtensions)
configure_package_config_file(cmake/KyExtensionsConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/KyExtensionsConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KyExtensions)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KyExtensionsConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KyExtensionsConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/KyExtensionsConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/KyExtensions)
