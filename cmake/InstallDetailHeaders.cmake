# Runs at install time: copies the src/ headers that the public headers include, directly or
# not, into include/quillon/detail/ with their folders, and stops when one of them is a
# platform stand-in's (src/platform/win32, src/platform/httpapi), which must stay private.
execute_process(
  COMMAND ${QUILLON_CXX} -x c++ -std=c++20 -MM
          -I${QUILLON_SOURCE_DIR}/include -I${QUILLON_BINARY_DIR}/include -I${QUILLON_SOURCE_DIR}/src
          ${QUILLON_PUBLIC_HEADERS}
  OUTPUT_VARIABLE deps ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list the headers the public headers include:\n${errors}")
endif()
string(REPLACE "\\\n" " " deps "${deps}")
string(REGEX REPLACE "[ \t\r\n]+" ";" deps "${deps}")
set(src "${QUILLON_SOURCE_DIR}/src/")
set(headers "")
foreach(item IN LISTS deps)
  if(item MATCHES "\\.h$")
    get_filename_component(path "${item}" REALPATH)
    string(FIND "${path}" "${src}" at)
    if(at EQUAL 0)
      list(APPEND headers "${path}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES headers)
foreach(path IN LISTS headers)
  file(RELATIVE_PATH rel "${src}" "${path}")
  if(rel MATCHES "^platform/(win32|httpapi)/")
    message(FATAL_ERROR "a public header reaches the platform stand-in ${rel}")
  endif()
  get_filename_component(dir "${rel}" DIRECTORY)
  file(INSTALL "${path}" DESTINATION "${QUILLON_DETAIL_DESTINATION}/${dir}")
endforeach()
