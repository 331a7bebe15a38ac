# The Windows cross build (cmake/mingw-w64-x86_64.cmake, run by scripts/test-windows): the OS
# layer's Windows back end, the hook proxy and the executable's entry, and the Core link pieces
# that run without the Qt shell, with their tests under Wine. The Qt shell is not built here: the
# package registries have no Qt for mingw-w64.
#
# libsodium has no mingw-w64 build in the registries: SHA-256 comes from the system (BCrypt) and
# the minisign checks of updates stay in the Linux build.

set(tavren_src ${CMAKE_SOURCE_DIR}/src)
# Windows 10 and later; every program carries its C and C++ runtime.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)

# nlohmann-json is header-only: its Debian headers serve the cross build as they are (through a
# folder of their own, so that no other host header is seen).
set(tavren_host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${tavren_host_headers})
file(CREATE_LINK /usr/include/nlohmann ${tavren_host_headers}/nlohmann SYMBOLIC)
add_library(tavren_nlohmann_json INTERFACE)
target_include_directories(tavren_nlohmann_json SYSTEM INTERFACE ${tavren_host_headers})

# The standard-library helpers: UTF-8, ASCII, white space, the URL parser.
file(GLOB tavren_base_sources CONFIGURE_DEPENDS ${tavren_src}/base/*.cpp)
add_library(tavren_base STATIC ${tavren_base_sources})
target_include_directories(tavren_base PUBLIC ${tavren_src})

# The small OS layer, Windows back end.
file(GLOB tavren_platform_windows_sources CONFIGURE_DEPENDS ${tavren_src}/platform/windows/*.cpp)
add_library(tavren_platform STATIC ${tavren_platform_windows_sources})
target_include_directories(tavren_platform PUBLIC ${tavren_src})
target_link_libraries(tavren_platform PUBLIC tavren_base bcrypt shell32 ole32 advapi32)

# The hook proxy: its portable core, its Windows edge, and the UTF-16 conversion it shares with
# the OS layer; Winsock and the system's security calls, nothing of the desktop.
file(GLOB tavren_hook_proxy_sources CONFIGURE_DEPENDS ${tavren_src}/hook_proxy/*.cpp ${tavren_src}/hook_proxy/windows/*.cpp)
add_library(tavren_hook_proxy STATIC ${tavren_hook_proxy_sources} ${tavren_src}/platform/windows/wide_text.cpp)
target_include_directories(tavren_hook_proxy PUBLIC ${tavren_src})
target_link_libraries(tavren_hook_proxy PUBLIC tavren_base ws2_32 advapi32)

# The one executable: a GUI program (no console window of its own), UTF-16 command line.
add_executable(orvel-tavren-desktop ${tavren_src}/main_windows.cpp)
target_link_libraries(orvel-tavren-desktop PRIVATE tavren_hook_proxy)
target_link_options(orvel-tavren-desktop PRIVATE -municode -mwindows)
set_target_properties(orvel-tavren-desktop PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The Core link pieces that run without the Qt shell: runner, resolution and verification,
# versions, diagnostic log, state files and preferences.
add_library(tavren_core STATIC
  ${tavren_src}/core/app_data_dir.cpp
  ${tavren_src}/core/core_error.cpp
  ${tavren_src}/core/core_executable.cpp
  ${tavren_src}/core/core_process.cpp
  ${tavren_src}/core/core_version.cpp
  ${tavren_src}/core/diagnostics.cpp
  ${tavren_src}/core/preferences.cpp
  ${tavren_src}/core/state_file.cpp
  ${tavren_src}/core/strict_json.cpp
  ${tavren_src}/core/windows/state_file_windows.cpp
)
target_include_directories(tavren_core PUBLIC ${tavren_src})
target_link_libraries(tavren_core PUBLIC tavren_base tavren_platform tavren_nlohmann_json)
set(TAVREN_BUNDLED_CORE_SHA256 "" CACHE STRING "SHA-256 digest of the bundled Core executable")
set(TAVREN_PUBLISHER_NAME "" CACHE STRING "Code-signing publisher of the bundled Core and the desktop library")
set_source_files_properties(${tavren_src}/core/core_executable.cpp PROPERTIES COMPILE_DEFINITIONS
  "TAVREN_BUNDLED_CORE_SHA256=\"${TAVREN_BUNDLED_CORE_SHA256}\";TAVREN_PUBLISHER_PUBLIC_KEY=\"${TAVREN_PUBLISHER_NAME}\"")

if(BUILD_TESTING)
  enable_testing()
  # GoogleTest from Debian's sources, built for the cross target.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  add_subdirectory(${CMAKE_SOURCE_DIR}/tests/windows ${CMAKE_BINARY_DIR}/tests/windows)
endif()
if(TAVREN_BUILD_BENCH)
  add_subdirectory(${CMAKE_SOURCE_DIR}/bench/windows ${CMAKE_BINARY_DIR}/bench/windows)
endif()
