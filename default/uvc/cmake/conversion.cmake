# NV12 to YUYV for the gadget node: the two-pass libyuv reference and the single-pass fast path.
add_library(uvcbridge_conversion STATIC ${CMAKE_CURRENT_SOURCE_DIR}/YuvConversion.cpp)
target_include_directories(uvcbridge_conversion PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# <system/graphics.h> for android_ycbcr.
target_include_directories(uvcbridge_conversion SYSTEM PUBLIC ${ANDROID_INCLUDE_DIR})
target_link_libraries(uvcbridge_conversion PUBLIC yuv)
