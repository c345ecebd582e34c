# Where the programs, libraries and headers go when installed. The libraries are
# one runtime component (libs), the programs another (programs); headers, the
# unversioned library links, the CMake package and the pkg-config files are the
# development component (dev).

set(EZX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ezx)
set(EZX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ezx)
set(EZX_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installed programs and libraries find ours through a relative RUNPATH, so that an
# installed tree works wherever it is put (cmake --install --prefix). None when the
# libraries go where the loader looks anyway: Debian wants none under /usr.
set(ezx_system_libdirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST ezx_system_libdirs)
    set(EZX_PROGRAM_RPATH "")
    set(EZX_LIBRARY_RPATH "")
else()
    file(RELATIVE_PATH ezx_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set(EZX_PROGRAM_RPATH "$ORIGIN/${ezx_bin_to_lib}")
    set(EZX_LIBRARY_RPATH "$ORIGIN")
endif()

# A shared library of ours, Ezx::<export_name> in the build too, lib<output_name>.so
# with the project's SONAME, its folder on the include path while building.
function(ezx_add_library target export_name output_name)
    qt_add_library(${target} SHARED ${ARGN})
    add_library(Ezx::${export_name} ALIAS ${target})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${output_name}
        VERSION ${PROJECT_VERSION}
        SOVERSION ${EZX_SOVERSION})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
    target_link_libraries(${target} PRIVATE ezx_flags)
endfunction()

# Installs such a library, exported as Ezx::<export_name>, with the headers of its
# HEADERS file set.
function(ezx_install_library target export_name)
    set_target_properties(${target} PROPERTIES
        EXPORT_NAME ${export_name}
        INSTALL_RPATH "${EZX_LIBRARY_RPATH}")
    install(TARGETS ${target} EXPORT EzxTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libs NAMELINK_COMPONENT dev
        FILE_SET HEADERS DESTINATION ${EZX_INSTALL_INCLUDEDIR} COMPONENT dev
        INCLUDES DESTINATION ${EZX_INSTALL_INCLUDEDIR})
endfunction()

function(ezx_install_program target)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${EZX_PROGRAM_RPATH}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
endfunction()
