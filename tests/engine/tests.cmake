# The engine, driven as the window drives it, against real peers.
foreach(name test_sip_worker test_sip_worker_calls test_sip_worker_media test_sip_worker_transfer
             test_registration_recovery test_hostile_sip)
    nivo_add_test(${name} LIBS nivo_engine_host nivo_test_engine nivo_test_phone)
endforeach()
# A lost or wedged engine process is replaced for the window, which it is tested with.
nivo_add_test(test_engine_recovery LIBS nivo_shell nivo_test_engine nivo_test_phone)
# The SIP stack's own parser, called directly.
nivo_add_test(test_sdp_threads LIBS bellesip)
# The stack the program carries, not the system's.
set_target_properties(test_sdp_threads PROPERTIES BUILD_RPATH ${CMAKE_BINARY_DIR}/lib/nivo-zarav)
# What crosses to an engine in a process of its own.
nivo_add_test(test_engine_wire LIBS nivo_engine_host)
# The engine in a process of its own, driven over its channel.
nivo_add_test(test_engine_process LIBS nivo_engine_host nivo_test_engine)
add_dependencies(test_engine_process nivo_zarav_engine)
nivo_add_test(test_engine_sandbox LIBS nivo_engine_process)
nivo_add_test(test_engine_restart LIBS nivo_engine_host)
