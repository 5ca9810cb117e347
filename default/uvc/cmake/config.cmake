# The gadget function's configuration from configfs and the probe/commit negotiation.
add_library(uvcbridge_uvcconfig STATIC ${CMAKE_CURRENT_SOURCE_DIR}/UvcConfig.cpp)
target_include_directories(uvcbridge_uvcconfig PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(uvcbridge_uvcconfig PUBLIC android_log)
