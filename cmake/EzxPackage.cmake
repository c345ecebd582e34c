# SPDX-License-Identifier: MIT
# What an outside project finds once the libraries are installed: the CMake
# package Ezx and pkg-config files. The Debian packages are made from debian/.
include(CMakePackageConfigHelpers)

install(EXPORT EzxTargets NAMESPACE Ezx:: DESTINATION ${EZX_INSTALL_CMAKEDIR} COMPONENT dev)

set(EZX_QT_VERSION ${Qt6_VERSION_MAJOR}.${Qt6_VERSION_MINOR})
configure_package_config_file(cmake/EzxConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/EzxConfig.cmake
    INSTALL_DESTINATION ${EZX_INSTALL_CMAKEDIR})
# An application written for an earlier version of the same major one builds on
# this one; each library's SONAME says whether a built one still runs on it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/EzxConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/EzxConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/EzxConfigVersion.cmake
    DESTINATION ${EZX_INSTALL_CMAKEDIR} COMPONENT dev)

# A pkg-config file names the prefix it was installed under, which is known only
# at install time (cmake --install --prefix, or /usr in the Debian package): the
# first pass leaves @EZX_PC_PREFIX@ for the install step to fill in. Each install
# fills it in a folder of its own, so that installs of one build into several
# prefixes at once neither trip over one another's files nor swap prefixes.
function(ezx_install_pkgconfig name description requires)
    set(EZX_PC_NAME ${name})
    set(EZX_PC_DESCRIPTION "${description}")
    set(EZX_PC_REQUIRES "${requires}")
    set(EZX_PC_PREFIX "@EZX_PC_PREFIX@")
    set(EZX_PC_SANITIZER)
    foreach(flag IN LISTS EZX_SANITIZER_FLAGS)
        string(APPEND EZX_PC_SANITIZER " ${flag}")
    endforeach()
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig)
    configure_file(cmake/ezx.pc.in ${dir}/${name}.pc.in @ONLY)
    set(destination ${EZX_INSTALL_PKGCONFIGDIR})
    if(NOT IS_ABSOLUTE "${destination}")
        set(destination "\${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    install(CODE "
        set(EZX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        string(RANDOM LENGTH 16 run)
        set(filled \"${dir}/install-\${run}\")
        configure_file(\"${dir}/${name}.pc.in\" \"\${filled}/${name}.pc\" @ONLY)
        file(INSTALL DESTINATION \"${destination}\" TYPE FILE FILES \"\${filled}/${name}.pc\")
        file(REMOVE_RECURSE \"\${filled}\")"
        COMPONENT dev)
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
