# Checks, with the target's own nm, that the registry library defines the
# superclass query as a strong dynamic symbol and that the legacy library does
# not define it at all, as on a system whose kernel lacks it.
#   cmake -DNM=nm -DREGISTRY=lib -DLEGACY=lib -P superclass_query_symbols.cmake
cmake_minimum_required(VERSION 3.25)
foreach(library REGISTRY LEGACY)
  execute_process(COMMAND ${NM} -D --defined-only ${${library}}
                  OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${${library}} failed: ${error}")
  endif()
  string(REGEX MATCH "[^\n]* IOObjectCopySuperclassForClass\n" line "${symbols}")
  if(library STREQUAL "REGISTRY" AND NOT line MATCHES " T IOObjectCopySuperclassForClass")
    message(FATAL_ERROR "${${library}}: the superclass query is not a strong definition: '${line}'")
  elseif(library STREQUAL "LEGACY" AND NOT line STREQUAL "")
    message(FATAL_ERROR "${${library}}: defines the superclass query: '${line}'")
  endif()
endforeach()
message(STATUS "the registry library defines the superclass query strongly; the legacy one does not define it")
