# SPDX-License-Identifier: MIT
# Run by CPack on the staged files: drops the compiler's notes from the
# stripped programs, as Debian's own packaging does.
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*)
foreach(program IN LISTS programs)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note ${program}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
