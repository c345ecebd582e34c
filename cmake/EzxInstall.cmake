# SPDX-License-Identifier: MIT
# Where the programs, libraries and headers go when installed. The libraries are
# one runtime component (libs), the programs another (programs); headers, the
# unversioned library links, the CMake package and the pkg-config files are the
# development component (dev).

include(GenerateExportHeader)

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
# with its own SONAME, its folder on the include path while building.
# It exports only what its headers mark with EZX_<EXPORT_NAME>_EXPORT, from
# <target>_export.h, made by CMake's GenerateExportHeader. Its sources compile once,
# into <target>_objects; the same objects also make <target>_internal, a static
# library for what of ours needs the internals too (tests, qcop). A program links one kind or the other,
# never both: two copies of the transport in one process would not know each other.
#   SOVERSION: the SONAME's number, raised when the library's ABI breaks (its
#     users' binaries would fail on it: a symbol gone, a layout changed) and only then
#   PUBLIC_LINK, PRIVATE_LINK: other libraries, as target_link_libraries takes them
#   EZX_LINK: our libraries (targets); the internal library links their internal ones
#   INTERFACE_SOURCE_DIR, INTERFACE_BINARY_DIR: where the headers its users see lie
#     (the export header is made in the latter), when that is not the folder of its
#     sources: then only the internal library puts that folder on its users' path
function(ezx_add_library target export_name output_name)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "SOVERSION;INTERFACE_SOURCE_DIR;INTERFACE_BINARY_DIR"
        "SOURCES;PUBLIC_LINK;PRIVATE_LINK;EZX_LINK")
    if(NOT arg_SOVERSION MATCHES "^[0-9]+$")
        message(FATAL_ERROR "ezx_add_library(${target}): SOVERSION must be a number")
    endif()
    set(own_dirs ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(interface_dirs ${own_dirs})
    set(hidden_dirs)
    if(arg_INTERFACE_SOURCE_DIR)
        set(interface_dirs ${arg_INTERFACE_SOURCE_DIR} ${arg_INTERFACE_BINARY_DIR})
        set(hidden_dirs ${own_dirs})
    endif()
    list(GET interface_dirs 1 interface_binary_dir)

    set(objects ${target}_objects)
    qt_add_library(${objects} OBJECT ${arg_SOURCES})
    set_target_properties(${objects} PROPERTIES
        POSITION_INDEPENDENT_CODE ON
        CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${objects} PUBLIC ${interface_dirs} PRIVATE ${hidden_dirs})
    target_link_libraries(${objects} PUBLIC ${arg_PUBLIC_LINK} PRIVATE ${arg_PRIVATE_LINK} ezx_flags ezx_common)
    foreach(dep IN LISTS arg_EZX_LINK)
        target_link_libraries(${objects} PUBLIC ${dep}_objects)
    endforeach()

    qt_add_library(${target} SHARED $<TARGET_OBJECTS:${objects}>)
    set(export_header ${interface_binary_dir}/${target}_export.h)
    generate_export_header(${target} BASE_NAME EZX_${export_name} EXPORT_FILE_NAME ${export_header})
    add_library(Ezx::${export_name} ALIAS ${target})
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${output_name}
        VERSION ${arg_SOVERSION}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}
        SOVERSION ${arg_SOVERSION}
        AUTOMOC OFF)
    target_sources(${target} PUBLIC FILE_SET HEADERS
        BASE_DIRS ${interface_dirs}
        FILES ${export_header})
    target_link_libraries(${target} PUBLIC ${arg_PUBLIC_LINK} ${arg_EZX_LINK} PRIVATE ${arg_PRIVATE_LINK} ezx_flags)
    target_link_options(${target} INTERFACE ${EZX_SANITIZER_FLAGS})
    # Anything left undefined is a fault of ours, found here rather than by the loader;
    # a sanitized library leaves the sanitizers' runtime to the program.
    if(NOT EZX_FUZZ)
        target_link_options(${target} PRIVATE LINKER:--no-undefined)
    endif()

    add_library(${target}_internal STATIC $<TARGET_OBJECTS:${objects}>)
    set_target_properties(${target}_internal PROPERTIES AUTOMOC OFF)
    target_include_directories(${target}_internal PUBLIC ${interface_dirs} ${hidden_dirs})
    target_link_libraries(${target}_internal PUBLIC ${arg_PUBLIC_LINK} PRIVATE ${arg_PRIVATE_LINK} ezx_flags)
    foreach(dep IN LISTS arg_EZX_LINK)
        target_link_libraries(${target}_internal PUBLIC ${dep}_internal)
    endforeach()
    set_property(GLOBAL APPEND PROPERTY EZX_LIBRARIES ${target})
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

# Installs a program with its manual page, <target>.1 beside its sources; the
# tests hold each page to the program's --help.
function(ezx_install_program target)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${EZX_PROGRAM_RPATH}")
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)
    set(page ${CMAKE_CURRENT_SOURCE_DIR}/${target}.1)
    if(EXISTS ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
    endif()
    set_property(GLOBAL APPEND PROPERTY EZX_PROGRAMS ${target})
    set_property(TARGET ${target} PROPERTY EZX_MANUAL_PAGE ${page})
endfunction()
