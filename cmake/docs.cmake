# Reference documentation of the public headers: `cmake --build <dir> --target docs`
# writes HTML to <dir>/docs/html. Optional: without doxygen there is no target.
find_package(Doxygen QUIET)
if(NOT DOXYGEN_FOUND)
    return()
endif()

set(DOXYGEN_PROJECT_NAME "Korvat")
set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
set(DOXYGEN_PROJECT_BRIEF "Host driver for the Pellix network data-acquisition board")
set(DOXYGEN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/docs)
set(DOXYGEN_GENERATE_HTML YES)
set(DOXYGEN_GENERATE_LATEX NO)
set(DOXYGEN_JAVADOC_AUTOBRIEF YES)
set(DOXYGEN_EXTRACT_ALL YES)
set(DOXYGEN_EXTRACT_PRIVATE NO)
set(DOXYGEN_HIDE_UNDOC_MEMBERS NO)
set(DOXYGEN_WARN_IF_UNDOCUMENTED NO)
# A function may say what it does in prose without a @param for every argument.
set(DOXYGEN_WARN_IF_INCOMPLETE_DOC NO)
set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
set(DOXYGEN_QUIET YES)
set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR})
set(DOXYGEN_EXCLUDE_SYMBOLS "korvat::detail")
set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/docs/api.md)

set(korvat_doc_inputs ${PROJECT_SOURCE_DIR}/docs/api.md)
foreach(header
        include/korvat/korvat.h driver/korvat.h
        include/korvat/korvat_c.h
        include/korvat/acquire.h
        acquire/session.h acquire/record.h
        sim/simulator.h)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${header})
        list(APPEND korvat_doc_inputs ${PROJECT_SOURCE_DIR}/${header})
    endif()
endforeach()
doxygen_add_docs(docs ${korvat_doc_inputs}
    COMMENT "Reference documentation of the public headers")
