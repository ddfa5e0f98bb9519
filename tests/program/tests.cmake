# The real program as a process of its own, its package, and its quitting.
nivo_add_test(test_program LIBS nivo_store nivo_desktop)
nivo_add_test(test_package LIBS nivo_base nivo_desktop)
nivo_add_test(test_quit LIBS nivo_store nivo_test_phone)
# At a desk with a window manager, a notification server and another program that has the
# keyboard.
nivo_add_test(test_desk LIBS nivo_store nivo_test_phone Qt6::DBus)
# Driven from the desktop: a second start with an option, and the session bus.
nivo_add_test(test_remote LIBS nivo_store nivo_desktop nivo_test_phone Qt6::DBus)
# The package installed with apt on a clean Debian 12 root (mmdebstrap, this machine's apt
# sources) and its program started there. It uses none of the harness's peers and runs beside
# the rest, started first: most of its 50 s is apt's downloading and unpacking.
add_test(NAME test_clean_root COMMAND ${CMAKE_CURRENT_LIST_DIR}/test_clean_root
                                      ${CMAKE_BINARY_DIR})
set_tests_properties(test_clean_root PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 COST 2000
                                                LABELS package)
