# Resources compiled into a module.
#
#   os2_add_resource(<target> TYPE <n> ID <n> FILE <path> [MODULE <n>])
#
# Embeds the bytes of FILE, exactly as they are, as resource ID of type TYPE
# of <target>. At build time a C++ source is generated from the file (and
# regenerated whenever the file changes); it registers the bytes with the
# platform (PlatformRegisterResource) before main, so that DosGetResource
# finds them under module MODULE (default 0, the executable) and
# DosQueryResourceSize gives the file's size. A relative FILE counts from the
# calling CMakeLists.txt's folder. <target> is linked with os2doscalls.
#
# The target should be an executable or a shared library: a static library's
# registration object would be dropped by the linker when nothing refers to it.
set(OS2_RESOURCE_GENERATOR "${CMAKE_CURRENT_LIST_DIR}/Os2ResourceSource.cmake")

function(os2_add_resource target)
  cmake_parse_arguments(R "" "TYPE;ID;FILE;MODULE" "" ${ARGN})
  if(NOT DEFINED R_TYPE OR NOT DEFINED R_ID OR NOT DEFINED R_FILE)
    message(FATAL_ERROR "os2_add_resource(${target}): TYPE, ID and FILE are required")
  endif()
  if(NOT DEFINED R_MODULE)
    set(R_MODULE 0)
  endif()
  foreach(n TYPE ID MODULE)
    if(NOT R_${n} MATCHES "^[0-9]+$")
      message(FATAL_ERROR "os2_add_resource(${target}): ${n} must be a number, not '${R_${n}}'")
    endif()
  endforeach()
  get_filename_component(input "${R_FILE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/os2res/${target}_m${R_MODULE}_t${R_TYPE}_i${R_ID}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}"
            "-DINPUT=${input}" "-DOUTPUT=${output}"
            "-DMODULE=${R_MODULE}" "-DTYPE=${R_TYPE}" "-DID=${R_ID}"
            -P "${OS2_RESOURCE_GENERATOR}"
    DEPENDS "${input}" "${OS2_RESOURCE_GENERATOR}"
    COMMENT "Resource ${R_TYPE}/${R_ID} of ${target} from ${R_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  target_link_libraries(${target} PRIVATE os2doscalls)
endfunction()
