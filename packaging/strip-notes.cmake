# CPack, before the package is made from its staging tree: the program loses
# the .comment and .note sections as well, as Debian's packaging strips it
# (strip --remove-section=.comment --remove-section=.note).
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/*/bin/quillpost)
foreach(program IN LISTS programs)
  execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note ${program}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not strip ${program}")
  endif()
endforeach()
