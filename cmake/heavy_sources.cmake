# The sources that go into the heavy job pool (job_pools.cmake): the Beast and coroutine code.
# Compiling each takes 0.8 GB or more with the default preset.
set(tree ${PROJECT_SOURCE_DIR})
kestrune_heavy_sources(kestrune_core ${tree}/tools/kestrune-core/src/sources/ws_consumer.cpp)
kestrune_heavy_sources(kestrune-feed ${tree}/tools/kestrune-feed/ws_session_tls.cpp
                       ${tree}/tools/kestrune-feed/ws_session_plain.cpp)
if(TARGET kestrune_test_ws_server)
  set_property(TARGET kestrune_test_ws_server PROPERTY JOB_POOL_COMPILE heavy)
  kestrune_heavy_sources(integration_tests ${tree}/tests/integration/feed_ws_test.cpp)
endif()
if(TARGET ws_throughput_bench)
  set_property(TARGET ws_throughput_bench PROPERTY JOB_POOL_COMPILE heavy)
endif()
