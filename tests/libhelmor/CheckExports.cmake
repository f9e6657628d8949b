# The shared library's dynamic symbol table holds exactly the 20 C functions.
# Usage: cmake -DNM=<nm> -DLIBRARY=<libhelmor.so> -P CheckExports.cmake
set(expected
  yaasa_add_height_listener yaasa_add_stats_listener yaasa_cancel_command yaasa_cancel_listener
  yaasa_connect yaasa_connect_bridge yaasa_current_height_mm yaasa_device_model yaasa_device_name
  yaasa_disconnect yaasa_fetch_stats yaasa_free_string yaasa_move_down yaasa_move_up yaasa_scan
  yaasa_scan_bridge yaasa_stop yaasa_wait_for_height yaasa_wait_for_preset yaasa_wake)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()

set(found)
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^@ ]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ\n expected: ${expected}\n found: ${found}")
endif()
message(STATUS "libhelmor exports exactly the 20 yaasa_ functions")
