# The real program as a process of its own, and its package.
nivo_add_test(test_program LIBS nivo_store)
nivo_add_test(test_package LIBS nivo_places)
