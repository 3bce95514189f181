# Hardening of the shipped library: stack protector, fortified calls (level
# 3 where the compiler has __builtin_dynamic_object_size), format checks,
# full RELRO with immediate binding, a non-executable stack, stack clash
# protection and the architecture's control-flow protection where the
# toolchain has them.
#
# Flags a packager passes (CFLAGS, CXXFLAGS, CPPFLAGS, LDFLAGS, as
# dpkg-buildflags gives them) win: a family the packager's flags already name
# (-fstack-protector*, _FORTIFY_SOURCE, -z relro, ...) is left to them.
# Fortified calls need optimisation, and the sanitizers replace them: neither
# an unoptimised build nor a sanitizer build gets them.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)

option(QV_HARDEN "Build the plugin hardened" ON)

# qv_harden(target): the hardening flags on target's compilation and link.
function(qv_harden target)
  if(NOT QV_HARDEN)
    return()
  endif()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  set(given "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} $ENV{CPPFLAGS}")
  set(given_link "${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS_${config}}")

  set(compile)
  set(link)
  if(NOT given MATCHES "-f(no-)?stack-protector")
    list(APPEND compile -fstack-protector-strong)
  endif()
  if(NOT given MATCHES "_FORTIFY_SOURCE" AND NOT QV_SANITIZE)
    list(APPEND compile
      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=${QV_FORTIFY_LEVEL}>)
  endif()
  if(NOT given MATCHES "-Wformat-security")
    list(APPEND compile -Wformat -Wformat-security)
  endif()
  if(NOT given MATCHES "-f(no-)?stack-clash-protection" AND QV_HAS_STACK_CLASH)
    list(APPEND compile -fstack-clash-protection)
  endif()
  if(NOT given MATCHES "-fcf-protection|-mbranch-protection" AND QV_CONTROL_FLOW_FLAG)
    list(APPEND compile ${QV_CONTROL_FLOW_FLAG})
  endif()
  if(NOT given_link MATCHES "relro")
    list(APPEND link "LINKER:-z,relro")
  endif()
  if(NOT given_link MATCHES "-z,now|-z now|bindnow")
    list(APPEND link "LINKER:-z,now")
  endif()
  if(NOT given_link MATCHES "execstack")
    list(APPEND link "LINKER:-z,noexecstack")
  endif()
  target_compile_options(${target} PRIVATE ${compile})
  target_link_options(${target} PRIVATE ${link})
endfunction()

if(QV_HARDEN)
  # Level 3 needs the compiler's dynamic object sizes (GCC 12).
  check_cxx_source_compiles(
    "int main(int c, char **v) { return __builtin_dynamic_object_size(v[0], 0) > 0 ? c : 0; }"
    QV_HAS_DYNAMIC_OBJECT_SIZE)
  if(QV_HAS_DYNAMIC_OBJECT_SIZE)
    set(QV_FORTIFY_LEVEL 3)
  else()
    set(QV_FORTIFY_LEVEL 2)
  endif()
  check_cxx_compiler_flag(-fstack-clash-protection QV_HAS_STACK_CLASH)
  # x86's CET (IBT and shadow stack) and ARM64's BTI and pointer
  # authentication; 32-bit ARM has none.
  set(QV_CONTROL_FLOW_FLAG "")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    check_cxx_compiler_flag(-fcf-protection=full QV_HAS_CF_PROTECTION)
    if(QV_HAS_CF_PROTECTION)
      set(QV_CONTROL_FLOW_FLAG -fcf-protection=full)
    endif()
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    check_cxx_compiler_flag(-mbranch-protection=standard QV_HAS_BRANCH_PROTECTION)
    if(QV_HAS_BRANCH_PROTECTION)
      set(QV_CONTROL_FLOW_FLAG -mbranch-protection=standard)
    endif()
  endif()
endif()
