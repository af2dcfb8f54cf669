# Installs the pool and its platform core with an exported CMake package and
# a pkg-config file:
#   find_package(Velmora2 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE Velmora2::Velmora2)   # Velmora2::Tasks: typed tasks
# or `pkg-config --cflags --libs velmora2`.
#
# The rules fall into four install components, which are also the Debian
# packages (cmake/Packaging.cmake):
#   Runtime         the shared libraries (empty in a static build)
#   Development     headers, static libraries or the .so links, CMake package,
#                   velmora2.pc
#   QtRuntime       the window part's shared library
#   QtDevelopment   the window part's headers, its CMake targets, velmora2-qt.pc
#   QtEventsRuntime      the Qt event-loop adapter's shared library
#   QtEventsDevelopment  the adapter's headers, its CMake targets,
#                        velmora2-qtevents.pc
#   <Loop>EventsRuntime, <Loop>EventsDevelopment   the same for each of the
#                        other loops' adapters: GLib, Asio, Uv, Win32
#                        (velmora2-glibevents.pc ...)
# `cmake --install` without --component installs them all.
include(CMakePackageConfigHelpers)

install(TARGETS velmora_platform velmora2 velmora_tasks velmora_slices
  EXPORT Velmora2Targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
)
# Host.h is the platform layer's own seam between its shared sources and the
# per-system ones; no installed header includes it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/platform/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/platform
  COMPONENT Development FILES_MATCHING PATTERN "*.h" PATTERN "Host.h" EXCLUDE)
# DrainGuard.h and GroupState.h are shared by the pool's own source files only.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/pool/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/pool
  COMPONENT Development FILES_MATCHING PATTERN "*.h" PATTERN "DrainGuard.h" EXCLUDE
  PATTERN "GroupState.h" EXCLUDE)
# Typed tasks and coroutines: headers only (Velmora2::Tasks).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/tasks/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/tasks
  COMPONENT Development FILES_MATCHING PATTERN "*.h")
# What the loop adapters share: header-only (Velmora2::Slices).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/slices/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/slices
  COMPONENT Development FILES_MATCHING PATTERN "*.h")

set(VELMORA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora2)
install(EXPORT Velmora2Targets NAMESPACE Velmora2:: DESTINATION ${VELMORA_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/Velmora2Config.cmake.in
  ${PROJECT_BINARY_DIR}/Velmora2Config.cmake INSTALL_DESTINATION ${VELMORA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/Velmora2ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/Velmora2Config.cmake ${PROJECT_BINARY_DIR}/Velmora2ConfigVersion.cmake
  DESTINATION ${VELMORA_CMAKE_DIR} COMPONENT Development)

include(${CMAKE_CURRENT_LIST_DIR}/PkgConfig.cmake)
velmora_install_pkgconfig(velmora2 Development)

# The optional window part (VELMORA_BUILD_QT): find_package(Velmora2 CONFIG
# REQUIRED COMPONENTS Qt) then links Velmora2::Qt, or `pkg-config velmora2-qt`
# (needs Qt 6 Widgets on the consumer's side too).
if(VELMORA_BUILD_QT)
  install(TARGETS velmora_platform_qt
    EXPORT Velmora2QtTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT QtDevelopment
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT QtRuntime NAMELINK_COMPONENT QtDevelopment
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT QtRuntime
  )
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/qt/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/qt
    COMPONENT QtDevelopment FILES_MATCHING PATTERN "*.h")
  install(EXPORT Velmora2QtTargets NAMESPACE Velmora2:: DESTINATION ${VELMORA_CMAKE_DIR}
    COMPONENT QtDevelopment)
  velmora_install_pkgconfig(velmora2-qt QtDevelopment)
endif()

# The optional adapter to a Qt event loop (VELMORA_BUILD_QTEVENTS):
# find_package(Velmora2 CONFIG REQUIRED COMPONENTS QtEvents) then links
# Velmora2::QtEvents, or `pkg-config velmora2-qtevents` (needs Qt 6 Core, not
# Widgets, on the consumer's side too).
if(VELMORA_BUILD_QTEVENTS)
  install(TARGETS velmora_qtevents
    EXPORT Velmora2QtEventsTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT QtEventsDevelopment
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT QtEventsRuntime NAMELINK_COMPONENT QtEventsDevelopment
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT QtEventsRuntime
  )
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/qtevents/ DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/qtevents
    COMPONENT QtEventsDevelopment FILES_MATCHING PATTERN "*.h")
  install(EXPORT Velmora2QtEventsTargets NAMESPACE Velmora2:: DESTINATION ${VELMORA_CMAKE_DIR}
    COMPONENT QtEventsDevelopment)
  velmora_install_pkgconfig(velmora2-qtevents QtEventsDevelopment)
endif()

# The other loops' adapters (VELMORA_BUILD_GLIBEVENTS, _ASIOEVENTS,
# _UVEVENTS, _WIN32EVENTS): find_package(Velmora2 CONFIG REQUIRED COMPONENTS
# GLibEvents) then links Velmora2::GLibEvents, or `pkg-config
# velmora2-glibevents`; the same for AsioEvents, UvEvents, Win32Events. Each
# needs its loop's library on the consumer's side too.
foreach(_velmora_loop IN ITEMS GLib Asio Uv Win32)
  string(TOUPPER ${_velmora_loop} _velmora_option)
  string(TOLOWER ${_velmora_loop} _velmora_lower)
  if(VELMORA_BUILD_${_velmora_option}EVENTS)
    install(TARGETS velmora_${_velmora_lower}events
      EXPORT Velmora2${_velmora_loop}EventsTargets
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${_velmora_loop}EventsDevelopment
      LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${_velmora_loop}EventsRuntime
        NAMELINK_COMPONENT ${_velmora_loop}EventsDevelopment
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${_velmora_loop}EventsRuntime
    )
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/velmora/${_velmora_lower}events/
      DESTINATION ${VELMORA_INCLUDE_INSTALL_DIR}/velmora/${_velmora_lower}events
      COMPONENT ${_velmora_loop}EventsDevelopment FILES_MATCHING PATTERN "*.h")
    install(EXPORT Velmora2${_velmora_loop}EventsTargets NAMESPACE Velmora2:: DESTINATION ${VELMORA_CMAKE_DIR}
      COMPONENT ${_velmora_loop}EventsDevelopment)
    velmora_install_pkgconfig(velmora2-${_velmora_lower}events ${_velmora_loop}EventsDevelopment)
  endif()
endforeach()
unset(_velmora_loop)
unset(_velmora_option)
unset(_velmora_lower)
