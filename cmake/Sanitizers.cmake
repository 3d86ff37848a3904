# Sanitizer builds.
#
# TARVO_SANITIZE names the sanitizers every target is compiled and linked
# with ("address,undefined" or "thread"; empty for none). Undefined behaviour
# ends the process at the first report (-fno-sanitize-recover).
#
# TARVO_SANITIZER_LOG_DIR, when set, is compiled into every executable of the
# build as the default report destination (log_path), so that processes
# started with a clean environment, such as the plugin children of the
# tests, leave their reports there too. An empty directory after a run means
# no process reported. ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS in the
# environment still take precedence.
set(TARVO_SANITIZE "" CACHE STRING
    "Sanitizers for every target: address,undefined or thread (empty: none)")
set(TARVO_SANITIZER_LOG_DIR "" CACHE PATH
    "Directory that every executable's sanitizer reports go to (empty: standard error)")

# The fuzz targets want every library instrumented for coverage and checked.
if(TARVO_BUILD_FUZZERS AND NOT TARVO_SANITIZE)
  set(TARVO_SANITIZE fuzzer-no-link,address,undefined)
endif()

if(TARVO_SANITIZE)
  set(TARVO_SANITIZE_FLAGS -fsanitize=${TARVO_SANITIZE} -fno-omit-frame-pointer)
  if(NOT TARVO_SANITIZE MATCHES "thread")
    list(APPEND TARVO_SANITIZE_FLAGS -fno-sanitize-recover=all)
  endif()
  add_compile_options(${TARVO_SANITIZE_FLAGS})
  add_link_options(-fsanitize=${TARVO_SANITIZE})
endif()

# Adds the compiled-in report settings to every executable of the build.
# Called once from the top directory after every component.
function(tarvo_add_sanitizer_defaults)
  if(NOT TARVO_SANITIZE OR NOT TARVO_SANITIZER_LOG_DIR)
    return()
  endif()
  set(SANITIZER_LOG_PREFIX ${TARVO_SANITIZER_LOG_DIR}/report)
  # The symbolizer of the compiler's own release reads its debug information
  # best; reports name functions and lines with it.
  string(REGEX MATCH "^[0-9]+" _major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(TARVO_LLVM_SYMBOLIZER_${_major} NAMES llvm-symbolizer-${_major} llvm-symbolizer)
  set(SANITIZER_SYMBOLIZER "")
  if(TARVO_LLVM_SYMBOLIZER_${_major})
    set(SANITIZER_SYMBOLIZER ":external_symbolizer_path=${TARVO_LLVM_SYMBOLIZER_${_major}}")
  endif()
  set(_source ${CMAKE_BINARY_DIR}/gen/sanitizer_defaults.cc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitizer_defaults.cc.in ${_source} @ONLY)
  _tarvo_add_source_to_executables(${CMAKE_SOURCE_DIR} ${_source})
endfunction()

function(_tarvo_add_source_to_executables dir source)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${_targets})
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${source})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${_subdirs})
    _tarvo_add_source_to_executables(${subdir} ${source})
  endforeach()
endfunction()

# tarvo_executable_without_vptr_check(<name> SOURCES <file>... REBUILD <lib>...
#                                     LIBS <target>...)
#
# An executable whose own sources and the sources of the project libraries
# named in REBUILD are compiled again without UBSan's vptr check; LIBS are
# linked as they are. For a process that uses up its file descriptors on
# purpose: the vptr check probes memory through a pipe of its own, and
# without a free descriptor it reports every checked call as "invalid vptr".
# Meant only for builds with the undefined behaviour sanitizer.
function(tarvo_executable_without_vptr_check name)
  cmake_parse_arguments(ARG "" "" "SOURCES;REBUILD;LIBS" ${ARGN})
  set(_sources ${ARG_SOURCES})
  foreach(lib ${ARG_REBUILD})
    get_target_property(_lib_sources ${lib} SOURCES)
    get_target_property(_lib_dir ${lib} SOURCE_DIR)
    foreach(src ${_lib_sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${_lib_dir})
      list(APPEND _sources ${src})
    endforeach()
  endforeach()
  add_executable(${name} ${_sources})
  target_compile_options(${name} PRIVATE -fno-sanitize=vptr)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
endfunction()
