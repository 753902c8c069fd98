# Generates the relay table from TESSAVO_RELAYS_FILE at configure time. The generator is the
# program's own relays-file parser, built with the build machine's compiler, so a malformed file
# stops the configure step with the file and line.
set(TESSAVO_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${TESSAVO_GENERATED_DIR})
find_program(TESSAVO_HOST_CXX NAMES g++ c++ REQUIRED)
set(_gen ${CMAKE_BINARY_DIR}/relaysgen)
set(_gen_sources ${CMAKE_SOURCE_DIR}/tunnel/relays_gen_main.cpp
                 ${CMAKE_SOURCE_DIR}/tunnel/relays_file.cpp ${CMAKE_SOURCE_DIR}/base/error.cpp
                 ${CMAKE_SOURCE_DIR}/base/host_port.cpp)
set(_rebuild TRUE)
if(EXISTS ${_gen})
  set(_rebuild FALSE)
  foreach(_src ${_gen_sources} ${CMAKE_SOURCE_DIR}/tunnel/relays_file.h
                ${CMAKE_SOURCE_DIR}/base/host_port.h)
    if(${_src} IS_NEWER_THAN ${_gen})
      set(_rebuild TRUE)
    endif()
  endforeach()
endif()
if(_rebuild)
  execute_process(
    COMMAND ${TESSAVO_HOST_CXX} -std=c++20 -O1 -I${CMAKE_SOURCE_DIR} ${_gen_sources} -o ${_gen}
    RESULT_VARIABLE _rc ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cannot build the relays-file generator:\n${_err}")
  endif()
endif()
execute_process(
  COMMAND ${_gen} ${TESSAVO_RELAYS_FILE} ${TESSAVO_GENERATED_DIR}/relays_generated.h
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "malformed relays file:\n${_err}")
endif()
# Edits to the relays file re-run the configure step.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSAVO_RELAYS_FILE}
                                                                ${_gen_sources})
