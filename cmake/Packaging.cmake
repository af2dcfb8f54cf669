# Debian packages, made by CPack from the install components of
# cmake/Install.cmake. Build them from a tree configured for /usr with shared
# libraries:
#   cmake -S . -B build/pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DBUILD_SHARED_LIBS=ON -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_EXAMPLES=OFF \
#         -DVELMORA_BUILD_DEMO=OFF -DVELMORA_BUILD_QT=ON
# (VELMORA_BUILD_QTEVENTS follows VELMORA_BUILD_QT unless it is given.)
#   cmake --build build/pkg --target package        (or: cd build/pkg && cpack)
#
# The packages, as Debian splits a library (N is the project's major
# version, the libraries' ABI number):
#   libvelmora2-N              the shared libraries of the pool and its platform core
#   libvelmora2-dev            headers, the .so links, the CMake package, velmora2.pc
#   libvelmora2-qtN            the window part's shared library (Qt 6 Widgets)
#   libvelmora2-qt-dev         its headers, its CMake targets, velmora2-qt.pc
#   libvelmora2-qteventsN      the Qt event-loop adapter's shared library (Qt 6 Core)
#   libvelmora2-qtevents-dev   its headers, its CMake targets, velmora2-qtevents.pc
#   libvelmora2-<loop>eventsN, libvelmora2-<loop>events-dev   the same for the
#                              adapters to the other loops: glib (GLib), asio
#                              (Boost.Asio), uv (libuv)
# The window part and the adapter need nothing of each other: either may be
# installed alone. A static build (the default) has no shared libraries, so
# it makes only the -dev packages, which then carry the static libraries.
# Runtime dependencies (libc6, libstdc++6, libqt6widgets6, libqt6core6...) are
# computed by dpkg-shlibdeps; the -dev packages declare what a consumer's
# build needs.

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velmora2")
set(CPACK_PACKAGE_VENDOR "The Velmora2 developers")
set(CPACK_PACKAGE_CONTACT "Velmora2 maintainers <maintainers@users.noreply.c-seed-bbef0e8c.example>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# Files land where the build's install rules say, under /usr (the .pc files
# and GNUInstallDirs' multiarch library directory both follow from a tree
# configured with CMAKE_INSTALL_PREFIX=/usr).
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "Velmora2: the Debian packages install under /usr; configure with "
    "-DCMAKE_INSTALL_PREFIX=/usr so the libraries go to Debian's library directory "
    "(${CMAKE_INSTALL_LIBDIR} now).")
endif()

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_RELEASE "1")
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Depends between the packages, from the components' DEPENDS below, pinned to
# this very version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

get_target_property(_velmora_type velmora2 TYPE)
if(_velmora_type STREQUAL "SHARED_LIBRARY")
  set(VELMORA_SHARED_PACKAGES ON)
else()
  set(VELMORA_SHARED_PACKAGES OFF)
endif()
unset(_velmora_type)

set(CPACK_COMPONENTS_ALL Development)
if(VELMORA_SHARED_PACKAGES)
  list(PREPEND CPACK_COMPONENTS_ALL Runtime)
endif()
if(VELMORA_BUILD_QT)
  if(VELMORA_SHARED_PACKAGES)
    list(APPEND CPACK_COMPONENTS_ALL QtRuntime)
  endif()
  list(APPEND CPACK_COMPONENTS_ALL QtDevelopment)
endif()
if(VELMORA_BUILD_QTEVENTS)
  if(VELMORA_SHARED_PACKAGES)
    list(APPEND CPACK_COMPONENTS_ALL QtEventsRuntime)
  endif()
  list(APPEND CPACK_COMPONENTS_ALL QtEventsDevelopment)
endif()

# The other loops' adapters: <Loop>, its package name, what its -dev
# package needs for a consumer's build, and what it is.
set(_velmora_loops
  "GLib|glib|libglib2.0-dev|a GLib main context (and so GTK)"
  "Asio|asio|libboost-dev|a Boost.Asio executor"
  "Uv|uv|libuv1-dev|a libuv loop"
  "Win32|win32||a Win32 message loop")
foreach(_velmora_row IN LISTS _velmora_loops)
  string(REPLACE "|" ";" _velmora_row "${_velmora_row}")
  list(GET _velmora_row 0 _velmora_loop)
  list(GET _velmora_row 1 _velmora_name)
  list(GET _velmora_row 2 _velmora_loop_depends)
  list(GET _velmora_row 3 _velmora_what)
  string(TOUPPER ${_velmora_loop} _velmora_option)
  string(TOUPPER ${_velmora_loop}EventsRuntime _velmora_runtime)
  string(TOUPPER ${_velmora_loop}EventsDevelopment _velmora_dev)
  if(VELMORA_BUILD_${_velmora_option}EVENTS)
    if(VELMORA_SHARED_PACKAGES)
      list(APPEND CPACK_COMPONENTS_ALL ${_velmora_loop}EventsRuntime)
    endif()
    list(APPEND CPACK_COMPONENTS_ALL ${_velmora_loop}EventsDevelopment)
  endif()
  set(CPACK_DEBIAN_${_velmora_runtime}_PACKAGE_NAME "libvelmora2-${_velmora_name}events${PROJECT_VERSION_MAJOR}")
  set(CPACK_DEBIAN_${_velmora_runtime}_PACKAGE_SECTION "libs")
  set(CPACK_DEBIAN_${_velmora_runtime}_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_${_velmora_dev}_PACKAGE_NAME "libvelmora2-${_velmora_name}events-dev")
  if(_velmora_loop_depends)
    set(CPACK_DEBIAN_${_velmora_dev}_PACKAGE_DEPENDS "${_velmora_loop_depends}")
  endif()
  set(CPACK_DEBIAN_${_velmora_runtime}_DESCRIPTION "Velmora2 worker pool, adapter to ${_velmora_what} (shared library)
It delivers a Velmora2 pool's messages and results to ${_velmora_what}
in slices within a frame budget, with at most one wake message outstanding.
This package holds the shared library.")
  set(CPACK_DEBIAN_${_velmora_dev}_DESCRIPTION "Velmora2 worker pool, adapter to ${_velmora_what} (development files)
It delivers a Velmora2 pool's messages and results to ${_velmora_what}
in slices within a frame budget, with at most one wake message outstanding.
This package holds the headers, the library to link, the CMake component
(find_package(Velmora2 COMPONENTS ${_velmora_loop}Events)) and the pkg-config
file (velmora2-${_velmora_name}events).")
endforeach()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "libvelmora2-${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "libvelmora2-dev")
set(CPACK_DEBIAN_QTRUNTIME_PACKAGE_NAME "libvelmora2-qt${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_QTRUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_QTDEVELOPMENT_PACKAGE_NAME "libvelmora2-qt-dev")
# A consumer of the window part builds against Qt's headers and its CMake
# package (find_dependency(Qt6 COMPONENTS Widgets), pkg-config Qt6Widgets).
set(CPACK_DEBIAN_QTDEVELOPMENT_PACKAGE_DEPENDS "qt6-base-dev")
set(CPACK_DEBIAN_QTEVENTSRUNTIME_PACKAGE_NAME "libvelmora2-qtevents${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_QTEVENTSRUNTIME_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_QTEVENTSDEVELOPMENT_PACKAGE_NAME "libvelmora2-qtevents-dev")
# Qt Core's headers, CMake package and Qt6Core.pc come in the same package.
set(CPACK_DEBIAN_QTEVENTSDEVELOPMENT_PACKAGE_DEPENDS "qt6-base-dev")

# The shared libraries: their dependencies from dpkg-shlibdeps, a shlibs file
# for packages built against them, ldconfig on install and removal. The Qt
# and adapter libraries need the platform and pool libraries, which are in
# no installed package yet: dpkg-shlibdeps finds them in the build tree and
# the Depends on libvelmora2-N comes from the components' DEPENDS instead.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_QTRUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_QTEVENTSRUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "")
foreach(_velmora_lib IN ITEMS velmora_platform velmora2)
  if(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  else()
    get_target_property(_velmora_dir ${_velmora_lib} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${_velmora_dir}")
  endif()
endforeach()
unset(_velmora_lib)
unset(_velmora_dir)

# Leave build trees and the repository out of `package_source`.
set(CPACK_SOURCE_GENERATOR "TGZ")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build/" "/\\\\.cache/")

# Debian's description: a one-line synopsis, then the long text. Each
# package has its own synopsis, so no common summary goes before them.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Worker pool for C++20 applications (shared libraries)
The pool runs worker threads that take work objects from a shared queue and
hand each to a callback; messages and results come back to the owner's thread
through two more queues. This package holds the shared libraries of the pool
and of the platform core it stands on.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "Worker pool for C++20 applications (development files)
The pool runs worker threads that take work objects from a shared queue and
hand each to a callback; messages and results come back to the owner's thread
through two more queues. This package holds the headers, the libraries to link,
the CMake package (find_package(Velmora2)) and the pkg-config file (velmora2).")
set(CPACK_DEBIAN_QTRUNTIME_DESCRIPTION "Velmora2 worker pool, window part over Qt 6 (shared library)
The application object, forms, timers and error box of Velmora2's platform
layer, over Qt 6 Widgets. This package holds the shared library.")
set(CPACK_DEBIAN_QTDEVELOPMENT_DESCRIPTION "Velmora2 worker pool, window part over Qt 6 (development files)
The application object, forms, timers and error box of Velmora2's platform
layer, over Qt 6 Widgets. This package holds the headers, the library to link,
the CMake component (find_package(Velmora2 COMPONENTS Qt)) and the pkg-config
file (velmora2-qt).")
set(CPACK_DEBIAN_QTEVENTSRUNTIME_DESCRIPTION "Velmora2 worker pool, adapter to a Qt 6 event loop (shared library)
TPoolEvents delivers a Velmora2 pool's messages and results to a Qt 6 event
loop as events, within a frame budget, with no polling timer. It needs Qt 6
Core only. This package holds the shared library.")
set(CPACK_DEBIAN_QTEVENTSDEVELOPMENT_DESCRIPTION "Velmora2 worker pool, adapter to a Qt 6 event loop (development files)
TPoolEvents delivers a Velmora2 pool's messages and results to a Qt 6 event
loop as events, within a frame budget, with no polling timer. It needs Qt 6
Core only. This package holds the headers, the library to link, the CMake
component (find_package(Velmora2 COMPONENTS QtEvents)) and the pkg-config file
(velmora2-qtevents).")

include(CPack)

# After include(CPack): these append to the configuration it wrote.
cpack_add_component(Runtime)
cpack_add_component(QtRuntime
  DEPENDS Runtime)
cpack_add_component(QtEventsRuntime
  DEPENDS Runtime)
if(VELMORA_SHARED_PACKAGES)
  set(_velmora_dev_depends Runtime)
  set(_velmora_qt_dev_depends Development QtRuntime)
  set(_velmora_qtevents_dev_depends Development QtEventsRuntime)
else()
  set(_velmora_dev_depends "")
  set(_velmora_qt_dev_depends Development)
  set(_velmora_qtevents_dev_depends Development)
endif()
cpack_add_component(Development
  DEPENDS ${_velmora_dev_depends})
cpack_add_component(QtDevelopment
  DEPENDS ${_velmora_qt_dev_depends})
cpack_add_component(QtEventsDevelopment
  DEPENDS ${_velmora_qtevents_dev_depends})
foreach(_velmora_loop IN ITEMS GLib Asio Uv Win32)
  cpack_add_component(${_velmora_loop}EventsRuntime
    DEPENDS Runtime)
  if(VELMORA_SHARED_PACKAGES)
    cpack_add_component(${_velmora_loop}EventsDevelopment
      DEPENDS Development ${_velmora_loop}EventsRuntime)
  else()
    cpack_add_component(${_velmora_loop}EventsDevelopment
      DEPENDS Development)
  endif()
endforeach()
unset(_velmora_dev_depends)
unset(_velmora_qt_dev_depends)
unset(_velmora_qtevents_dev_depends)
unset(_velmora_loops)
unset(_velmora_loop_depends)
unset(_velmora_row)
unset(_velmora_loop)
unset(_velmora_name)
unset(_velmora_what)
unset(_velmora_option)
unset(_velmora_runtime)
unset(_velmora_dev)
