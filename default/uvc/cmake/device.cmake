# The device layer: pollable devices, the V4L2 wrappers, the hot-plug monitor and the UVC gadget
# node. Its kernel calls are left unresolved here: the program links the direct form, tests the
# emulated kernel.
add_library(uvcbridge_device STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/V4l2CtrlBase.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/HotPlugCtrl.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/UvcV4l2Ctrl.cpp)
target_include_directories(uvcbridge_device PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(uvcbridge_device PUBLIC
  uvcbridge_uvcconfig uvcbridge_conversion webcam_protocol platform_cutils platform_ui android_utils android_log yuv)
