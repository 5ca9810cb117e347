# GStreamer for the camera client's pipeline source, as the imported target `gstreamer`: the core
# through pkg-config, the app and video libraries of gst-plugins-base by name in the target's
# multiarch directory. Their -dev package is not Multi-Arch: same, so a cross build has the
# target's libraries (libgstreamer-plugins-base1.0-0:ARCH) beside the build machine's headers,
# which are the same for every architecture.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GSTREAMER_CORE REQUIRED IMPORTED_TARGET gstreamer-1.0)
set(gst_lib_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
find_library(GST_APP_LIB NAMES gstapp-1.0 libgstapp-1.0.so.0 PATHS ${gst_lib_dir} NO_DEFAULT_PATH
             REQUIRED)
find_library(GST_VIDEO_LIB NAMES gstvideo-1.0 libgstvideo-1.0.so.0 PATHS ${gst_lib_dir}
             NO_DEFAULT_PATH REQUIRED)
find_path(GST_APP_INCLUDE_DIR gst/app/gstappsink.h PATHS ${GSTREAMER_CORE_INCLUDE_DIRS}
          NO_DEFAULT_PATH REQUIRED)

add_library(gstreamer INTERFACE)
target_include_directories(gstreamer SYSTEM INTERFACE ${GST_APP_INCLUDE_DIR})
target_link_libraries(gstreamer INTERFACE ${GST_APP_LIB} ${GST_VIDEO_LIB} PkgConfig::GSTREAMER_CORE)
