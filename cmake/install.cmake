# `cmake --install` lays out the shared library, its header, the model
# specification files, a pkg-config file and a CMake package configuration
# under the prefix; the programs of examples/ go to bin/ (see there). Nothing
# else of the build is installed.
include(CMakePackageConfigHelpers)

install(TARGETS korvel EXPORT korvelTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

if(EXISTS "${PROJECT_SOURCE_DIR}/model_specs")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/model_specs/"
    DESTINATION "${KORVEL_INSTALL_MODEL_SPECS_DIR}"
    FILES_MATCHING PATTERN "*.json")
endif()

# The way from <libdir>/pkgconfig back up to the prefix.
file(RELATIVE_PATH KORVEL_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/korvel.pc.in" "${PROJECT_BINARY_DIR}/korvel.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/korvel.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")

set(KORVEL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/korvel")
install(EXPORT korvelTargets NAMESPACE korvel:: DESTINATION "${KORVEL_CMAKE_DIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/korvelConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/korvelConfig.cmake" INSTALL_DESTINATION "${KORVEL_CMAKE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/korvelConfig.cmake" "${PROJECT_BINARY_DIR}/korvelConfigVersion.cmake"
  DESTINATION "${KORVEL_CMAKE_DIR}")
