# Build helpers shared by every folder.

set(PELLARO_WARNINGS -Wall -Wextra)
if(PELLARO_SANITIZE)
  set(PELLARO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${PELLARO_SANITIZER_FLAGS})
  add_link_options(${PELLARO_SANITIZER_FLAGS})
endif()

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt,
# so a new subsystem folder needs no edit of its parent.
function(pellaro_add_subfolders)
  file(GLOB lists CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(child "${list_file}" DIRECTORY)
    add_subdirectory(${child})
  endforeach()
endfunction()

# pellaro_library(NAME SOURCES ... [DEPS ...]): one static library per folder,
# with src/ as its include root.
function(pellaro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${name} PRIVATE ${PELLARO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# pellaro_test(NAME SOURCES ... [DEPS ...]): one GoogleTest binary, its cases
# registered with CTest one by one so they run in parallel.
function(pellaro_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_compile_options(${name} PRIVATE ${PELLARO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    PELLARO_BINARY="$<TARGET_FILE:pellaro>"
    PELLARO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} pellaro)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300
                       PROPERTIES ENVIRONMENT "TOLM_TEST_BUILD=1")
endfunction()

# pellaro_bench(NAME SOURCES ... [DEPS ...]): one Google Benchmark program.
function(pellaro_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PELLARO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# pellaro_glob_library(NAME [DEPS ...]): the folder's library from every .cpp
# below it (except main.cpp files), so files can be added without editing lists.
function(pellaro_glob_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  # A sub-folder with a CMakeLists.txt of its own is a library of its own.
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(list_file IN LISTS nested)
    get_filename_component(dir "${list_file}" DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${dir}/")
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(sources)
    pellaro_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  else()
    # Nothing built here yet: keep the name usable as a dependency.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# pellaro_glob_test(NAME [DEPS ...]): one test binary from every .cpp below the folder.
function(pellaro_glob_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    pellaro_test(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  endif()
endfunction()

# pellaro_glob_bench(NAME [DEPS ...]): one benchmark program from every .cpp below the folder.
function(pellaro_glob_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  pellaro_bench(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()
