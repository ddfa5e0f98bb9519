foreach(name test_style test_widgets test_dialpad)
    nivo_add_test(${name} LIBS nivo_look)
endforeach()
# The sound module's effects, read directly; the program itself never links Qt Multimedia.
nivo_add_test(test_sounds LIBS nivo_look nivo_base Qt6::Multimedia)
