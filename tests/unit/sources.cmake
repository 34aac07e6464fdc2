# The unit tests' sources, listed once for both builds that compile them: the Linux one
# (tests/CMakeLists.txt) and the Windows cross build that wine runs (tests/win_unit).
#   WS_UNIT_TEST_SOURCES    the device library and the tools' shared code, against the scripted
#                           serial driver of tests/support/fake_rs232.cpp
#                           and its recording delay_ms, with the event lists the flows must give
#   WS_SERIAL_TEST_SOURCES  the product's serial driver itself
#   WS_DELAY_TEST_SOURCES   the product's delay_ms itself (device/delay_*.cpp, target setup_delay)
set(ws_unit_dir ${CMAKE_CURRENT_LIST_DIR})
set(WS_UNIT_TEST_SOURCES
    ${ws_unit_dir}/link_test.cpp
    ${ws_unit_dir}/transfer_test.cpp
    ${ws_unit_dir}/progress_test.cpp
    ${ws_unit_dir}/config_test.cpp
    ${ws_unit_dir}/tool_files_test.cpp
    ${ws_unit_dir}/key_wait_test.cpp
    ${ws_unit_dir}/start_up_test.cpp
    ${ws_unit_dir}/port_hint_test.cpp
    ${ws_unit_dir}/image_check_test.cpp
    ${ws_unit_dir}/flow_events_test.cpp
    ${ws_unit_dir}/../support/fake_rs232.cpp
    ${ws_unit_dir}/../support/expected_events.cpp)
set(WS_SERIAL_TEST_SOURCES ${ws_unit_dir}/serial_test.cpp)
set(WS_DELAY_TEST_SOURCES ${ws_unit_dir}/delay_test.cpp)
