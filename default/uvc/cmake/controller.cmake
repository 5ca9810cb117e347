# The webcam controller: the poll thread, the commands of slot 4 and the streaming bridge.
add_library(uvcbridge_controller STATIC ${CMAKE_CURRENT_SOURCE_DIR}/UvcGadgetHandler.cpp)
target_include_directories(uvcbridge_controller PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(uvcbridge_controller PUBLIC
  uvcbridge_device uvcbridge_buffersource jsonutils camera_desktop_hidl android_utils android_log)
