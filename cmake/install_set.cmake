# korvat_install_set: every target `cmake --install` takes files from, that
# is every one built by default outside the tests, benchmarks, fuzzers and
# endurance runs. Found by walking the folders, so that a new library or
# program is in it without an edit here. scripts/demo.sh builds it, so that
# the README's install works right after the demo.
function(korvat_targets_to_install dir out)
    set(found "")
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        get_target_property(excluded ${target} EXCLUDE_FROM_ALL)
        if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY|STATIC_LIBRARY|UTILITY)$"
           AND NOT excluded)
            list(APPEND found ${target})
        endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
        if(NOT rel MATCHES "^(tests|bench|fuzz|endurance)(/|$)")
            korvat_targets_to_install(${sub} more)
            list(APPEND found ${more})
        endif()
    endforeach()
    set(${out} ${found} PARENT_SCOPE)
endfunction()

korvat_targets_to_install(${PROJECT_SOURCE_DIR} KORVAT_INSTALL_SET)
add_custom_target(korvat_install_set)
add_dependencies(korvat_install_set ${KORVAT_INSTALL_SET})
