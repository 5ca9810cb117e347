# The frame source: the consumer end of the camera client's buffer queue.
add_library(uvcbridge_buffersource STATIC ${CMAKE_CURRENT_SOURCE_DIR}/QvxBufferSource.cpp)
target_include_directories(uvcbridge_buffersource PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(uvcbridge_buffersource PUBLIC
  platform_stagefright platform_gui platform_ui platform_bufferqueue_hidl android_utils android_log)
