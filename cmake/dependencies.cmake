# Installed dependencies, never copied into the tree.
if(WIN32)
  # The header-only JSON library of the build machine serves both builds; only
  # its own folder is put on the include path, never the host's /usr/include.
  find_path(CORVELLIUM_HOST_NLOHMANN nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/host-headers")
  file(CREATE_LINK "${CORVELLIUM_HOST_NLOHMANN}/nlohmann" "${CMAKE_BINARY_DIR}/host-headers/nlohmann" SYMBOLIC)
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE "${CMAKE_BINARY_DIR}/host-headers")
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
else()
  find_package(nlohmann_json 3.11 REQUIRED)
endif()

if(WIN32)
  # Built from Debian's source packages by scripts/windows-deps. Named by the
  # prefix directly, so a new prefix (new versions) is never shadowed by
  # results cached from an old one.
  if(NOT EXISTS "${CORVELLIUM_WINDOWS_DEPS}/.complete")
    message(FATAL_ERROR "CORVELLIUM_WINDOWS_DEPS must name the prefix that scripts/windows-deps prints")
  endif()
  foreach(library sqlite sodium)
    add_library(corvellium_${library} STATIC IMPORTED)
    target_include_directories(corvellium_${library} INTERFACE "${CORVELLIUM_WINDOWS_DEPS}/include")
  endforeach()
  set_target_properties(corvellium_sqlite PROPERTIES IMPORTED_LOCATION "${CORVELLIUM_WINDOWS_DEPS}/lib/libsqlite3.a")
  set_target_properties(corvellium_sodium PROPERTIES IMPORTED_LOCATION "${CORVELLIUM_WINDOWS_DEPS}/lib/libsodium.a")
  target_compile_definitions(corvellium_sodium INTERFACE SODIUM_STATIC)
  set(GTest_DIR "${CORVELLIUM_WINDOWS_DEPS}/lib/cmake/GTest" CACHE PATH "GoogleTest built for Windows" FORCE)
else()
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(SQLite3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  add_library(corvellium_sqlite INTERFACE)
  target_link_libraries(corvellium_sqlite INTERFACE SQLite::SQLite3)
  add_library(corvellium_sodium INTERFACE)
  target_link_libraries(corvellium_sodium INTERFACE PkgConfig::SODIUM)
endif()
