# Reproducible builds: the same commit built in two folders installs the
# same bytes. Paths of the source and the build tree are left out of the
# objects (debug information, __FILE__), and a device build's library gets
# no build-tree run path: the linker's build-id covers it, and the install
# step that removes a run path leaves the build-id as it was.
add_compile_options(
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
  "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
if(QV_LIBRARY_ONLY)
  set(CMAKE_SKIP_BUILD_RPATH ON)
endif()
