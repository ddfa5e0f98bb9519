nivo_add_test(test_config LIBS nivo_store)
nivo_add_test(test_config_store LIBS nivo_store)
# The history's file is also read and damaged directly, with Qt Sql.
nivo_add_test(test_history LIBS nivo_store Qt6::Sql)
