# Installs the pool and its platform core with an exported CMake package:
#   find_package(Velmora2 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE Velmora2::Velmora2)
include(CMakePackageConfigHelpers)

install(TARGETS velmora_platform velmora2
  EXPORT Velmora2Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/platform/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/platform
  FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/pool/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/pool
  FILES_MATCHING PATTERN "*.h")

set(VELMORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora2)
install(EXPORT Velmora2Targets NAMESPACE Velmora2:: DESTINATION ${VELMORA_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/Velmora2Config.cmake.in
  ${PROJECT_BINARY_DIR}/Velmora2Config.cmake INSTALL_DESTINATION ${VELMORA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Velmora2ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Velmora2Config.cmake ${PROJECT_BINARY_DIR}/Velmora2ConfigVersion.cmake
  DESTINATION ${VELMORA_CMAKE_DIR})

# The optional window part: find_package(Velmora2 CONFIG REQUIRED COMPONENTS Qt)
# then links Velmora2::Qt (needs Qt 6 Widgets on the consumer's side too).
if(TARGET velmora_platform_qt)
  install(TARGETS velmora_platform_qt
    EXPORT Velmora2QtTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  )
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/qt/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/qt
    FILES_MATCHING PATTERN "*.h")
  install(EXPORT Velmora2QtTargets NAMESPACE Velmora2:: DESTINATION ${VELMORA_CMAKE_DIR})
endif()
