# What a device's root file system gets: the plugin in its folder, and the
# storage tracker's public header with a pkg-config file, since the storage_
# functions are an exported interface of the plugin. Three components, one
# for each package: "plugin", "development" (the header and the .pc file)
# and "policy" (the bus policy, policy/CMakeLists.txt).
#
# The installed library carries no RUNPATH (CMAKE_INSTALL_RPATH is empty): the
# device libraries are found the device's way, by their sonames.
install(TARGETS quorvale_action LIBRARY DESTINATION ${QV_PLUGIN_INSTALL_DIR}
        COMPONENT plugin)

set(QV_HEADER_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/quorvale-action)
install(FILES ${PROJECT_SOURCE_DIR}/storage/storage_tracker.h
        DESTINATION ${QV_HEADER_INSTALL_DIR} COMPONENT development)

# Paths of the .pc file relative to its prefix where they are relative.
foreach(dir QV_PLUGIN_INSTALL_DIR QV_HEADER_INSTALL_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(QV_PC_${dir} "${${dir}}")
  else()
    set(QV_PC_${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/storage/quorvale-action.pc.in
               ${PROJECT_BINARY_DIR}/quorvale-action.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorvale-action.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
