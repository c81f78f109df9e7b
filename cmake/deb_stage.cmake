# CPack pre-build script (cmake/packaging.cmake): runs on the staged files of
# every Debian package before they are packed. It adds what Debian asks of
# each package (copyright, changelog.Debian.gz, compressed man pages) and
# moves the two things that live elsewhere under Debian than in a plain
# `cmake --install`: the Python package and the Wireshark plugin.

find_program(GZIP gzip REQUIRED)

# gzip -9n: the best compression, no name or time in the header (reproducible).
function(korvat_gzip file)
    execute_process(COMMAND ${GZIP} -9nf ${file} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "gzip ${file} failed")
    endif()
endfunction()

# Moves src (a file or folder) to dst and removes the folders src leaves empty
# up to root.
function(korvat_move src dst root)
    get_filename_component(parent ${dst} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(RENAME ${src} ${dst})
    get_filename_component(dir ${src} DIRECTORY)
    while(NOT dir STREQUAL root)
        file(GLOB left ${dir}/*)
        if(left)
            break()
        endif()
        file(REMOVE_RECURSE ${dir})
        get_filename_component(dir ${dir} DIRECTORY)
    endwhile()
endfunction()

set(debian ${CPACK_KORVAT_DEBIAN_DIR})
foreach(component ${CPACK_COMPONENTS_ALL})
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    set(root ${CPACK_TEMPORARY_DIRECTORY}/${component})
    set(usr ${root}/usr)

    # Debian's python3 finds packages in /usr/lib/python3/dist-packages only.
    file(GLOB modules LIST_DIRECTORIES true ${usr}/lib/python3*/*-packages/korvat)
    foreach(module ${modules})
        korvat_move(${module} ${usr}/lib/python3/dist-packages/korvat ${root})
    endforeach()

    # The global Lua plugin folder of Debian's Wireshark (`tshark -G folders`),
    # from which Wireshark and tshark load every script by themselves.
    if(EXISTS ${usr}/share/korvat/wireshark/korvat.lua)
        korvat_move(${usr}/share/korvat/wireshark/korvat.lua
            ${usr}/lib/${CPACK_KORVAT_LIBRARY_ARCHITECTURE}/wireshark/plugins/korvat.lua ${root})
    endif()

    file(GLOB_RECURSE pages ${usr}/share/man/*)
    foreach(page ${pages})
        if(NOT page MATCHES "\\.gz$")
            korvat_gzip(${page})
        endif()
    endforeach()

    set(doc ${usr}/share/doc/${package})
    file(MAKE_DIRECTORY ${doc})
    file(COPY ${debian}/copyright DESTINATION ${doc}
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    set(KORVAT_DEB_PACKAGE_VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
    set(KORVAT_DEB_MAINTAINER ${CPACK_DEBIAN_PACKAGE_MAINTAINER})
    set(KORVAT_DEB_DATE ${CPACK_KORVAT_DATE})
    set(KORVAT_DEB_UPSTREAM_VERSION ${CPACK_PACKAGE_VERSION})
    configure_file(${debian}/changelog.in ${doc}/changelog.Debian @ONLY)
    file(CHMOD ${doc}/changelog.Debian PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    korvat_gzip(${doc}/changelog.Debian)

    # Lintian's findings that stay, each with its reason: those of every
    # package, then the package's own.
    set(KORVAT_DEB_PACKAGE ${package})
    set(overrides ${usr}/share/lintian/overrides/${package})
    configure_file(${debian}/lintian-overrides.in ${overrides} @ONLY)
    if(EXISTS ${debian}/${package}.lintian-overrides)
        file(READ ${debian}/${package}.lintian-overrides own)
        file(APPEND ${overrides} "${own}")
    endif()
    file(CHMOD ${overrides} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
