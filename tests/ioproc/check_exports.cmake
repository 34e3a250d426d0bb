# Fails unless the dynamic symbol table of MODULE defines MMIOENTRY and no
# other symbol. Run as: cmake -DNM=<nm> -DMODULE=<file> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}: ${err}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  # "<address> <kind> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] +([^ @]+)")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT names STREQUAL "MMIOENTRY")
  message(FATAL_ERROR "${MODULE} defines [${names}]; expected MMIOENTRY alone")
endif()
message(STATUS "${MODULE}: exports MMIOENTRY only")
