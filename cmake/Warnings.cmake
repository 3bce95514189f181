# Warnings are errors everywhere in the project.
function(qv_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wshadow -Wformat=2 -Wcast-qual
    -Wnon-virtual-dtor -Wold-style-cast -Wnull-dereference
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
endfunction()

# For C++ code that includes GLib's C macros heavily (G_OBJECT() casts etc.).
function(qv_warnings_relaxed target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Werror -Wshadow -Wformat=2
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>)
endfunction()
