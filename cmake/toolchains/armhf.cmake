# 32-bit ARM, hard float (Debian armhf): 32-bit long and time_t.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QV_TRIPLET arm-linux-gnueabihf)
# GCC notes that passing some structures changed in GCC 7.1; everything here
# is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
include(${CMAKE_CURRENT_LIST_DIR}/multiarch.cmake)
