# Read by cpack for each generator.

if(CPACK_GENERATOR STREQUAL "DEB")
    # The build decides where the libraries go and whether programs carry a RUNPATH;
    # a Debian package installs into /usr, so it needs a build made for /usr.
    if(NOT CPACK_EZX_INSTALL_PREFIX STREQUAL "/usr")
        message(FATAL_ERROR
            "This build installs into ${CPACK_EZX_INSTALL_PREFIX}; a Debian package needs one made "
            "for /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr, or run ./scripts/package.")
    endif()
    # Each package's own description starts with its synopsis; CPackDeb would put
    # a summary other than its default in front of all of them.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
