# Build-time settings: how fast the configurations compile and link, never what they test. Each is
# an option, so that a build can go back to the plain form (for example when a new source breaks
# the unity build, or to compare).
#
#   TAVREN_LLD                 link with lld (Debian's "lld")
#   TAVREN_LINE_TABLES_ONLY    debug information of line tables only (-g1): stack traces still name
#                              files and lines, the objects are a fraction of the size
#   TAVREN_UNITY               the libraries of src/ compiled as unity builds (a few sources a unit)
#   TAVREN_UNITY_TESTS         the test programs of tests/unit and tests/e2e compiled as unity builds
#   TAVREN_PRECOMPILED_HEADERS the heavy third-party headers precompiled per target, in unoptimized
#                              builds only: g++ 12 reports false -Warray-bounds errors through a
#                              precompiled header at -O1 and -O2
#   TAVREN_FAST_TEST_CODE      the sources of tests/ at -O1 in RelWithDebInfo (the code under test
#                              keeps its -O2)
option(TAVREN_LLD "Link with lld" OFF)
option(TAVREN_LINE_TABLES_ONLY "Debug information of line tables only (-g1)" OFF)
option(TAVREN_UNITY "Compile the libraries of src/ as unity builds" OFF)
option(TAVREN_UNITY_TESTS "Compile the test programs of tests/unit and tests/e2e as unity builds" OFF)
option(TAVREN_PRECOMPILED_HEADERS "Precompile the heavy third-party headers in unoptimized builds" OFF)
option(TAVREN_FAST_TEST_CODE "Compile the test sources at -O1 in RelWithDebInfo builds" OFF)

if(TAVREN_LLD)
  find_program(TAVREN_LLD_EXECUTABLE NAMES ld.lld REQUIRED)
  add_link_options(-fuse-ld=lld)
endif()
if(TAVREN_LINE_TABLES_ONLY)
  # After the configuration's own -g, so this one holds.
  add_compile_options(-g1)
endif()

# Sources of src/ that the unity build compiles on their own: each declares, in an anonymous
# namespace, a name that another source of its library declares too (two units' private constants
# of the same name cannot share one unit); or a test build compiles it once more with other
# settings and links that copy ahead of the library, which works only while the library's copy is
# an object of its own (the application configuration, the Core resolution).
set(TAVREN_UNITY_ALONE
  src/app/tray_update_check.cpp
  src/platform/attestation_secret.cpp
  src/commands/core_doctor_command.cpp
  src/commands/dashboard_browser_commands.cpp
  src/commands/dashboard_navigation.cpp
  src/commands/diagnostic_commands.cpp
  src/commands/external_page_commands.cpp
  src/commands/notification_commands.cpp
  src/commands/preference_commands.cpp
  src/commands/runtime_repair_commands.cpp
  src/commands/self_update_commands.cpp
  src/commands/settings_overview.cpp
  src/commands/shell_view_commands.cpp
  src/commands/startup_snapshot.cpp
  src/commands/update_commands.cpp
  src/commands/update_session_commands.cpp
  src/core/application_configuration.cpp
  src/core/core_executable.cpp
  src/hook_proxy/hook_exchange.cpp
  src/shell/desktop_shell.cpp
  src/startup/startup_threads.cpp
  src/updates/core_update/core_update_run.cpp
  src/updates/core_update/promotion.cpp
  src/updates/core_update/runtime_selection.cpp
  src/updates/core_update/startup_core_updates.cpp
  src/updates/core_update/support.cpp
  src/updates/desktop_update/pending_switch.cpp
  src/updates/desktop_update/state.cpp
  src/updates/update_session.cpp
)

# The test sources that the unity build of the test programs compiles on their own, for the same
# reason: a helper of the same name in another source of the program, or two support headers whose
# overloads are ambiguous side by side. The list holds for any grouping: with it, each test program
# compiles as one single unit (UNITY_BUILD_BATCH_SIZE 0), so a new source that shifts the groups
# breaks nothing; a new source that does not compile beside the others goes here.
set(TAVREN_UNITY_ALONE_TESTS
  tests/unit/app/navigation_test.cpp
  tests/unit/app/points_claim_test.cpp
  tests/unit/app/startup_warmup_test.cpp
  tests/unit/commands/runtime_repair_commands_test.cpp
  tests/unit/core/diagnostics_test.cpp
  tests/unit/core/notifications_test.cpp
  tests/unit/core/preferences_test.cpp
  tests/unit/platform/minisign_test.cpp
  tests/unit/startup/startup_threads_test.cpp
  tests/unit/startup/tray_update_services_test.cpp
  tests/unit/updates/runtime_selection_test.cpp
)

# Every target defined under <folder>, its subfolders included.
function(tavren_targets_below folder out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tavren_targets_below(${child} child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The link closure of a target: every library it uses, directly or through another.
function(tavren_link_closure target out)
  set(closure)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current} OR current IN_LIST closure)
      continue()
    endif()
    list(APPEND closure ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    set(uses)
    get_target_property(imported ${current} IMPORTED)
    if(NOT imported)
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND uses ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND uses ${interface})
    endif()
    foreach(use IN LISTS uses)
      # Plain names only: $<LINK_ONLY:x> and the like are skipped, their headers are not used.
      if(NOT use MATCHES "[$<>]")
        list(APPEND pending ${use})
      endif()
    endforeach()
  endwhile()
  set(${out} ${closure} PARENT_SCOPE)
endfunction()

# The heavy headers a compiled target can use, by the libraries it links.
function(tavren_heavy_headers target out)
  tavren_link_closure(${target} closure)
  set(headers)
  if(GTest::gtest IN_LIST closure OR GTest::GTest IN_LIST closure)
    list(APPEND headers <gtest/gtest.h>)
  endif()
  if(GTest::gmock IN_LIST closure)
    list(APPEND headers <gmock/gmock.h>)
  endif()
  if(nlohmann_json::nlohmann_json IN_LIST closure)
    list(APPEND headers <nlohmann/json.hpp>)
  endif()
  # Asio only where it is built standalone (no Boost), as the code that uses it asks.
  get_target_property(definitions ${target} COMPILE_DEFINITIONS)
  foreach(library IN LISTS closure)
    get_target_property(interface_definitions ${library} INTERFACE_COMPILE_DEFINITIONS)
    if(interface_definitions)
      list(APPEND definitions ${interface_definitions})
    endif()
  endforeach()
  if(ASIO_STANDALONE IN_LIST definitions)
    list(APPEND headers <asio/any_io_executor.hpp> <asio/post.hpp>)
  endif()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# A unity build of the target, with the `alone` sources (relative to the project) compiled apart.
function(tavren_unity_build target alone)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  list(TRANSFORM alone PREPEND ${CMAKE_SOURCE_DIR}/)
  set_source_files_properties(${alone} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Applies the settings above to every target of the project; called once, after every folder is
# added.
function(tavren_apply_build_speed)
  tavren_targets_below(${CMAKE_SOURCE_DIR} targets)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  # The configurations without optimization: Debug, and a plain configure's empty build type.
  set(unoptimized OFF)
  if(build_type STREQUAL "" OR build_type STREQUAL "DEBUG")
    set(unoptimized ON)
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(folder ${target} SOURCE_DIR)
    file(RELATIVE_PATH place ${CMAKE_SOURCE_DIR} ${folder})
    if(TAVREN_UNITY AND place MATCHES "^src(/|$)" AND type STREQUAL "STATIC_LIBRARY")
      tavren_unity_build(${target} "${TAVREN_UNITY_ALONE}")
    endif()
    if(TAVREN_UNITY_TESTS AND place MATCHES "^tests/(unit|e2e)(/|$)" AND type STREQUAL "EXECUTABLE")
      tavren_unity_build(${target} "${TAVREN_UNITY_ALONE_TESTS}")
    endif()
    if(TAVREN_FAST_TEST_CODE AND build_type STREQUAL "RELWITHDEBINFO" AND place MATCHES "^tests(/|$)")
      # Only targets made wholly of test sources: a test's own build of code under test (a desktop
      # library with test trust settings, say) keeps the optimization it ships with.
      get_target_property(sources ${target} SOURCES)
      set(test_code_only ON)
      foreach(source IN LISTS sources)
        if(source MATCHES "^${CMAKE_SOURCE_DIR}/src/")
          set(test_code_only OFF)
        endif()
      endforeach()
      if(test_code_only)
        target_compile_options(${target} PRIVATE -O1)
      endif()
    endif()
    if(TAVREN_PRECOMPILED_HEADERS AND unoptimized)
      tavren_heavy_headers(${target} headers)
      if(headers)
        list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
        list(TRANSFORM headers APPEND ">")
        target_precompile_headers(${target} PRIVATE ${headers})
      endif()
    endif()
  endforeach()
endfunction()
