# Makes the man page and the bash completion from the built tool's own
# command definitions (korvat --describe), and the man page's exit statuses
# from the table in docs/tool.md, so that none of them can go stale.
# cmake -DTOOL=korvat -DTEMPLATE=korvat.1.in -DGUIDE=docs/tool.md
#       -DVERSION=x.y.z -DMAN=korvat.1 -DCOMPLETION=korvat.bash -P describe.cmake
foreach(what man bash)
    execute_process(COMMAND ${TOOL} --describe ${what} OUTPUT_VARIABLE text_${what}
        RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${TOOL} --describe ${what} failed: ${rc}")
    endif()
endforeach()
file(WRITE ${COMPLETION} "${text_bash}")

# The rows of the table under "## Exit codes": | code | meaning |.
file(READ ${GUIDE} guide)
string(FIND "${guide}" "\n## Exit codes\n" start)
if(start LESS 0)
    message(FATAL_ERROR "${GUIDE} has no '## Exit codes' section")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${guide}" ${start} -1 guide)
string(FIND "${guide}" "\n## " end)
string(SUBSTRING "${guide}" 0 ${end} guide)
# A list would split the rows at their semicolons.
string(ASCII 1 semicolon)
string(REPLACE ";" "${semicolon}" guide "${guide}")
string(REGEX MATCHALL "\n\\| [0-9][^\n]*" rows "${guide}")
set(KORVAT_EXIT_STATUS "")
foreach(row IN LISTS rows)
    string(REGEX MATCH "^\n\\| ([^|]*[^ |]) +\\| (.*[^ |]) *\\|$" _ "${row}")
    set(code "${CMAKE_MATCH_1}")
    set(meaning "${CMAKE_MATCH_2}")
    string(REPLACE "${semicolon}" ";" meaning "${meaning}")
    string(REPLACE "\\" "\\e" meaning "${meaning}")
    string(REPLACE "-" "\\-" meaning "${meaning}")
    string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" meaning "${meaning}")
    string(APPEND KORVAT_EXIT_STATUS ".TP\n.B ${code}\n${meaning}\n")
endforeach()
# The prose after the table: a paragraph each.
string(REGEX REPLACE ".*\n\\|[^\n]*\n" "" prose "${guide}")
string(STRIP "${prose}" prose)
string(REPLACE "${semicolon}" ";" prose "${prose}")
string(REPLACE "\\" "\\e" prose "${prose}")
string(REPLACE "-" "\\-" prose "${prose}")
string(REGEX REPLACE "`([^`]*)`" "\\\\fB\\1\\\\fR" prose "${prose}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" prose "${prose}")  # not a request
string(REGEX REPLACE "\n\n+" "\n.PP\n" prose "${prose}")
if(prose)
    string(APPEND KORVAT_EXIT_STATUS ".PP\n${prose}\n")
endif()
set(KORVAT_COMMANDS "${text_man}")
set(KORVAT_VERSION "${VERSION}")
set(KORVAT_DOCDIR "@KORVAT_DOCDIR@")  # filled in at install time, for the prefix installed to
configure_file(${TEMPLATE} ${MAN} @ONLY)
