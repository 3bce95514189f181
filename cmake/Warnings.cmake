# Warnings of the project's own code. QV_WERROR makes them errors: the presets
# and CI turn it on, a user's own build (another compiler, other flags) is not
# stopped by a warning its compiler adds.
option(QV_WERROR "Treat warnings as errors" OFF)
set(QV_WERROR_FLAG $<$<BOOL:${QV_WERROR}>:-Werror>)

function(qv_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra ${QV_WERROR_FLAG} -Wshadow -Wformat=2 -Wcast-qual
    -Wnon-virtual-dtor -Wold-style-cast -Wnull-dereference
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
endfunction()

# For C++ code that includes GLib's C macros heavily (G_OBJECT() casts etc.).
function(qv_warnings_relaxed target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra ${QV_WERROR_FLAG} -Wshadow -Wformat=2
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
endfunction()
