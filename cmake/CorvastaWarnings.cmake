# Warnings for the project's own targets (third-party code is compiled without them).
function(corvasta_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(CORVASTA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
