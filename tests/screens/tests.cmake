foreach(name test_about_screen test_blf_panel test_call_screen test_consult_screen
             test_dial_screen test_dtmf_screen test_history_screen test_incoming_screen
             test_provision_screen test_transfer_screen)
    nivo_add_test(${name} LIBS nivo_screens)
endforeach()
