# One static library per layer. A layer's headers are reachable only through an include root of
# its own: a directory in the build tree holding one link to the layer's folder. A library sees
# its own root and the roots of the layers it links, and never the source tree as a whole, so an
# include of a layer it may not use fails to compile ("No such file or directory").
#
#   tessavo_layer(NAME DIR <folder> SOURCES <files...> [USES <layers...>] [LIBS <libraries...>])
#
# USES names lower layers (base, win32, state, ssh, tunnel, ui); their roots come with them.
function(tessavo_layer name)
  cmake_parse_arguments(L "" "DIR" "SOURCES;USES;LIBS" ${ARGN})
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  get_filename_component(parent ${root}/${L_DIR} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(NOT IS_SYMLINK ${root}/${L_DIR})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${L_DIR} ${root}/${L_DIR} SYMBOLIC)
  endif()

  add_library(tessavo_${name} STATIC ${L_SOURCES})
  target_include_directories(tessavo_${name} PUBLIC ${root})
  target_compile_options(tessavo_${name} PRIVATE ${TESSAVO_WARNINGS})
  foreach(lower ${L_USES})
    target_link_libraries(tessavo_${name} PUBLIC tessavo_${lower})
  endforeach()
  target_link_libraries(tessavo_${name} PUBLIC ${L_LIBS})
endfunction()
