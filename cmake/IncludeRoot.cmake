# orvane_include_root(<target> <folder>): gives <target> (and its users) one include
# root that holds only <folder>, through a symbolic link in the build tree, so that
# every include names the layer ("tolvek/Models.h") and nothing beside or above the
# folder can be reached through it.
function(orvane_include_root target folder)
  get_filename_component(name ${folder} NAME)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
