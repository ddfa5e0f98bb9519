# The real program as a process of its own, its package, and its quitting.
nivo_add_test(test_program LIBS nivo_store)
nivo_add_test(test_package LIBS nivo_places)
nivo_add_test(test_quit LIBS nivo_store nivo_test_phone)
