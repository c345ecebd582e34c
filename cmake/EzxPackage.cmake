# What an outside project finds once the libraries are installed: the CMake
# package Ezx and pkg-config files, and the Debian packages cpack makes of it all.
include(CMakePackageConfigHelpers)

install(EXPORT EzxTargets NAMESPACE Ezx:: DESTINATION ${EZX_INSTALL_CMAKEDIR} COMPONENT dev)

set(EZX_QT_VERSION ${Qt6_VERSION_MAJOR}.${Qt6_VERSION_MINOR})
configure_package_config_file(cmake/EzxConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/EzxConfig.cmake
    INSTALL_DESTINATION ${EZX_INSTALL_CMAKEDIR})
# The SONAME stays as long as the major version does.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/EzxConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/EzxConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/EzxConfigVersion.cmake
    DESTINATION ${EZX_INSTALL_CMAKEDIR} COMPONENT dev)

# A pkg-config file names the prefix it was installed under, which is known only
# at install time (cmake --install --prefix, or /usr in the Debian package): the
# first pass leaves @EZX_PC_PREFIX@ for the install step to fill in.
function(ezx_install_pkgconfig name description requires)
    set(EZX_PC_NAME ${name})
    set(EZX_PC_DESCRIPTION "${description}")
    set(EZX_PC_REQUIRES "${requires}")
    set(EZX_PC_PREFIX "@EZX_PC_PREFIX@")
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
    configure_file(cmake/ezx.pc.in ${dir}/${name}.pc.in @ONLY)
    install(CODE "
        set(EZX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${dir}/${name}.pc.in\" \"${dir}/${name}.pc\" @ONLY)"
        COMPONENT dev)
    install(FILES ${dir}/${name}.pc DESTINATION ${EZX_INSTALL_PKGCONFIGDIR} COMPONENT dev)
endfunction()

ezx_install_pkgconfig(ezx-spool
    "Message spool files: where queued QCop messages wait for their application"
    "Qt6Core")
ezx_install_pkgconfig(ezx-platform
    "Desktop stand-in for the phone's application framework and QCop service"
    "ezx-spool Qt6Core Qt6Gui Qt6Widgets")
ezx_install_pkgconfig(ezx-exec
    "Starts programs under the phone's application user and group"
    "Qt6Core")
ezx_install_pkgconfig(ezx-toolkit
    "Toolkit for phone applications: queued QCop messages, modal main widgets"
    "ezx-platform ezx-exec")

if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()

# Three Debian packages, as Debian splits a library: the shared libraries in a
# package named after their common SONAME, the programs on their own (an
# application built on the toolkit needs the libraries alone), and the
# development files, which alone need Qt's development package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmaron)
set(CPACK_PACKAGE_CONTACT "velmaron maintainers <maintainers@users.noreply.c-seed-c725b25f.example>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/EzxCPackOptions.cmake)
set(CPACK_EZX_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libs programs dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps looks for our own libraries among the built ones; the packages'
# dependencies on each other come from the components.
foreach(target IN ITEMS ezx_platform ezx_toolkit ezx_exec)
    get_target_property(dir ${target} BINARY_DIR)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${dir})
endforeach()

set(CPACK_DEBIAN_LIBS_PACKAGE_NAME libezx${EZX_SOVERSION})
set(CPACK_DEBIAN_LIBS_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_LIBS_DESCRIPTION "phone platform stand-in and toolkit libraries of velmaron
The shared libraries that applications for a Qt-based Linux phone are built
on, here for the desktop: libezx-platform, a stand-in for the phone's
application framework with its QCop service over the D-Bus session bus;
libezx-toolkit, with queued QCop messages (ZMsg) and modal main widgets
(MyBaseDlg); libezx-exec, which starts programs under the phone's
application user and group (sysexec).")

set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME velmaron)
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_PROGRAMS_DEPENDS libs)
# The launcher stops programs with "busybox killall".
set(CPACK_DEBIAN_PROGRAMS_PACKAGE_DEPENDS "busybox | busybox-static")
set(CPACK_COMPONENT_PROGRAMS_DESCRIPTION "launcher for a Qt-based Linux phone, with its QCop tools
velmaron brings a running application to the front and runs the run.sh
beside it. qcop sends, listens for and reads QCop messages and spool files;
ezx-exec starts a program under the phone's application user and group;
ezx-example is an application that prints what reaches its channel.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libezx-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS libs)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qt6-base-dev (>= ${EZX_QT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "development files for the velmaron phone platform stand-in and toolkit
Headers, the CMake package Ezx (targets Ezx::Platform, Ezx::Toolkit,
Ezx::Exec, Ezx::Spool) and the pkg-config files ezx-platform, ezx-toolkit,
ezx-exec and ezx-spool,
for building phone applications against libezx-platform and libezx-toolkit.")

include(CPack)
