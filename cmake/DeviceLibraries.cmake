# The three device libraries the plugin depends on.
#
# The sonames are what the plugin records as its dynamic dependencies. The
# project's stand-ins are built under these sonames; a device build sets the
# sonames of its real libraries here and, with QV_DEVICE_LIBRARY_DIR, links
# against those instead of the stand-ins.
set(QV_STORAGE_MANAGER_SONAME "libstoragemanager.so.1" CACHE STRING
    "soname of the device's storage manager library")
set(QV_RECORDING_INDEX_SONAME "librecordingindex.so.1" CACHE STRING
    "soname of the device's recording index library")
set(QV_CERTSTORE_SONAME "libcertstore.so.1" CACHE STRING
    "soname of the device's certificate store library")
set(QV_DEVICE_LIBRARY_DIR "" CACHE PATH
    "Directory of the device's real libraries; empty links against the stand-ins")

if(QV_DEVICE_LIBRARY_DIR)
  set(QV_DEVICE_LIBRARIES
    ${QV_DEVICE_LIBRARY_DIR}/${QV_STORAGE_MANAGER_SONAME}
    ${QV_DEVICE_LIBRARY_DIR}/${QV_RECORDING_INDEX_SONAME}
    ${QV_DEVICE_LIBRARY_DIR}/${QV_CERTSTORE_SONAME})
else()
  set(QV_DEVICE_LIBRARIES qv_storage_manager qv_recording_index qv_certstore)
endif()

# Gives a stand-in library the file name and soname of the device library.
function(qv_device_library target soname)
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX "" OUTPUT_NAME ${soname} NO_SONAME ON)
  target_link_options(${target} PRIVATE "LINKER:-soname,${soname}")
endfunction()
