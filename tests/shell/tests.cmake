nivo_add_test(test_call_book LIBS nivo_shell)
# The settings page, its form and what its buttons do, through a real engine and the real
# credential store.
nivo_add_test(test_settings_page LIBS nivo_shell nivo_test_engine)
# The engine's keeper on its own, with real engine processes.
nivo_add_test(test_engine_supervisor LIBS nivo_shell)
# The calls without a window, on a real engine with real far ends.
nivo_add_test(test_call_controller LIBS nivo_shell nivo_test_engine nivo_test_phone)
foreach(name test_main_window test_main_window_blf test_main_window_calls test_main_window_links
             test_main_window_provision test_missed_calls test_tray test_tray_sni
             test_accessibility test_text_scale test_network_change test_call_audio
             test_desk_phone)
    nivo_add_test(${name} LIBS nivo_shell nivo_test_engine nivo_test_phone)
endforeach()
# The window's history is also read directly from its file.
target_link_libraries(test_main_window PRIVATE Qt6::Sql)
