# Debian packages from this build: `cpack -G DEB` in the build folder writes
# them to packages/. One package per install component; every install() rule
# names one, so a new rule joins its package by naming the component:
#
#   component  package           holds
#   tool       korvat            the tool, its man page, completion and guides
#   lib        libkorvat2        the shared libraries
#   dev        libkorvat-dev     headers, namelinks, CMake and pkg-config files
#   python     python3-korvat    the module, for Debian's python3
#   wireshark  korvat-wireshark  the Lua dissector, in Wireshark's global Lua plugin folder
#
# A rule that names no component installs as "Unspecified", which no package
# takes: .ci/package.sh fails on it. cmake/deb_stage.cmake puts the Debian
# files into each package and moves what lives elsewhere under Debian.

set(KORVAT_DEB_MAINTAINER "Korvat maintainers <maintainers@korvat.example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvat)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian revision 1: the packages are not Debian-native, so the changelog
# is changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KORVAT_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_COMPONENTS_ALL lib dev wireshark)
if(TARGET korvat_tool)
    list(APPEND CPACK_COMPONENTS_ALL tool)
endif()
if(TARGET _korvat)
    list(APPEND CPACK_COMPONENTS_ALL python)
else()
    message(STATUS "Debian packages: no python3-korvat (KORVAT_BUILD_PYTHON is OFF)")
endif()

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME korvat)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION science)
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS "python3-korvat, korvat-wireshark")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "record from a Pellix board or its simulation
The korvat tool records volts from a Pellix network data-acquisition board
(32 analog inputs over UDP) or its built-in simulation into CSV or HDF5
files, shows them live in a browser, fans them out over NATS and runs a
simulated board on a loopback address.")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libkorvat2)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The loader's cache is updated by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_COMPONENT_LIB_DESCRIPTION "host driver for the Pellix data-acquisition board
The shared libraries of Korvat: the driver for the Pellix network
data-acquisition board and the C interface to recording from it.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkorvat-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_COMPONENT_DEV_DESCRIPTION "host driver for the Pellix board - development files
Headers, CMake package (find_package(korvat)) and pkg-config files of the
Korvat libraries, for the C++ and the C interfaces.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-korvat)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
if(TARGET _korvat)
    # The module is built for this interpreter's ABI: pinned to its minor
    # version, as dh_python3 pins it.
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    math(EXPR py_next "${Python3_VERSION_MINOR} + 1")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), \
python3 (<< ${Python3_VERSION_MAJOR}.${py_next}), python3-numpy")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "record from a Pellix board into numpy arrays
The korvat module for Python 3: records volts from a Pellix network
data-acquisition board or its simulation into numpy arrays.")

set(CPACK_DEBIAN_WIRESHARK_PACKAGE_NAME korvat-wireshark)
set(CPACK_DEBIAN_WIRESHARK_PACKAGE_SECTION net)
set(CPACK_DEBIAN_WIRESHARK_PACKAGE_DEPENDS "tshark | wireshark")
set(CPACK_COMPONENT_WIRESHARK_DESCRIPTION "Wireshark dissector for the Pellix board protocol
A Lua dissector that Wireshark and tshark load by themselves: it decodes the
Pellix board's UDP frames on any port and marks the frames the host drops.")

# Read by cmake/deb_stage.cmake (CPack passes on the CPACK_ variables).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_stage.cmake)
set(CPACK_KORVAT_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_KORVAT_LIBRARY_ARCHITECTURE ${CMAKE_LIBRARY_ARCHITECTURE})
# The changelog's date: the build's, or SOURCE_DATE_EPOCH's for a reproducible one.
string(TIMESTAMP CPACK_KORVAT_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

include(CPack)
