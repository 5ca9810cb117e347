# The platform libraries that Debian packages (libutils, liblog), as imported targets. Debian
# puts them in the android/ folder of the target's multiarch library directory.
set(ANDROID_INCLUDE_DIR /usr/include/android)
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "No multiarch library directory known for this target: set CMAKE_LIBRARY_ARCHITECTURE")
endif()
set(ANDROID_LIB_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android)

find_library(ANDROID_UTILS_LIB NAMES utils libutils.so.0 PATHS ${ANDROID_LIB_DIR} NO_DEFAULT_PATH REQUIRED)
find_library(ANDROID_LOG_LIB NAMES log liblog.so.0 PATHS ${ANDROID_LIB_DIR} NO_DEFAULT_PATH REQUIRED)

add_library(android_log INTERFACE)
target_include_directories(android_log SYSTEM INTERFACE ${ANDROID_INCLUDE_DIR})
target_link_libraries(android_log INTERFACE ${ANDROID_LOG_LIB})
# The folder is not on the loader's path: the programs carry it.
target_link_options(android_log INTERFACE -Wl,-rpath,${ANDROID_LIB_DIR})

add_library(android_utils INTERFACE)
target_link_libraries(android_utils INTERFACE ${ANDROID_UTILS_LIB} android_log)
