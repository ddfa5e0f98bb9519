nivo_add_test(test_dial_link LIBS nivo_desktop)
# A second start of the real program hands its link over.
nivo_add_test(test_single_instance LIBS nivo_desktop)
