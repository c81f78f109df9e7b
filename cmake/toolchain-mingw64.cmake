# Cross build for 64-bit Windows with mingw-w64 (the posix-threads g++, which
# std::thread needs), run under Wine: CTest and test discovery go through the
# emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVAT_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KORVAT_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVAT_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KORVAT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVAT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's run-time DLLs are not on Wine's path: link them in, so that
# korvat.dll and every .exe depend on system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(KORVAT_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KORVAT_WINE NAMES wine64 wine)
if(KORVAT_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${KORVAT_WINE})
endif()

# CLI11 is header-only: the korvat tool takes Debian's headers, through a
# folder that holds nothing but CLI/ (the build machine's /usr/include would
# bring its C headers along). Not in the throw-away projects of try_compile.
if(EXISTS /usr/include/CLI/CLI.hpp AND NOT DEFINED CACHE{CLI11_INCLUDE_DIR}
   AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/cli11-include)
    file(CREATE_LINK /usr/include/CLI ${CMAKE_BINARY_DIR}/cli11-include/CLI SYMBOLIC)
    set(CLI11_INCLUDE_DIR ${CMAKE_BINARY_DIR}/cli11-include CACHE PATH "Folder holding CLI/CLI.hpp")
endif()
# toml++ (measurement files) likewise, through a folder holding only toml++/.
if(EXISTS /usr/include/toml++/toml.h AND NOT DEFINED CACHE{TOMLPLUSPLUS_INCLUDE_DIR}
   AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/tomlplusplus-include)
    file(CREATE_LINK /usr/include/toml++ ${CMAKE_BINARY_DIR}/tomlplusplus-include/toml++ SYMBOLIC)
    set(TOMLPLUSPLUS_INCLUDE_DIR ${CMAKE_BINARY_DIR}/tomlplusplus-include CACHE PATH
        "Folder holding toml++/toml.h")
endif()
# nlohmann's JSON likewise, through a folder that holds nothing but nlohmann/.
if(EXISTS /usr/include/nlohmann/json.hpp AND NOT DEFINED CACHE{NLOHMANN_JSON_INCLUDE_DIR}
   AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/nlohmann-include)
    file(CREATE_LINK /usr/include/nlohmann ${CMAKE_BINARY_DIR}/nlohmann-include/nlohmann SYMBOLIC)
    set(NLOHMANN_JSON_INCLUDE_DIR ${CMAKE_BINARY_DIR}/nlohmann-include CACHE PATH
        "Folder holding nlohmann/json.hpp")
endif()
# Boost (Beast, Asio) for the live view likewise, through a folder holding only boost/.
if(EXISTS /usr/include/boost/beast.hpp AND NOT DEFINED CACHE{KORVAT_BOOST_INCLUDE_DIR}
   AND NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/")
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boost-include)
    file(CREATE_LINK /usr/include/boost ${CMAKE_BINARY_DIR}/boost-include/boost SYMBOLIC)
    set(KORVAT_BOOST_INCLUDE_DIR ${CMAKE_BINARY_DIR}/boost-include CACHE PATH "Folder holding boost/")
endif()
