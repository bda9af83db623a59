# Three instances over one PostgreSQL behind HAProxy (servers from Debian, started on loopback in
# a temporary folder); skipped, with the reason, where those packages are not installed.
add_test(NAME cluster_postgres_haproxy
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/cluster_test.sh $<TARGET_FILE:tavrin>
                 $<TARGET_FILE:bridge_key_value_store_test>
                 $<TARGET_FILE:bridge_postgres_live_test>)
set_tests_properties(cluster_postgres_haproxy PROPERTIES TIMEOUT 180 SKIP_RETURN_CODE 77)

# Operations over PostgreSQL (and PgBouncer, started the same way): one SECRET per store, a
# start waiting for a free connection, PgBouncer's session and transaction modes, readiness
# during an outage; skipped, with the reason, where those packages are not installed.
add_test(NAME cluster_operations
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/cluster_ops_test.sh $<TARGET_FILE:tavrin>
                 $<TARGET_FILE:bridge_store_secret_test>
                 $<TARGET_FILE:bridge_postgres_schema_test>
                 $<TARGET_FILE:bridge_postgres_session_test>
                 $<TARGET_FILE:bridge_key_value_store_test>)
set_tests_properties(cluster_operations PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)

# Durable fan-out, lease balance and clean handovers over one PostgreSQL: PostgreSQL killed
# while items arrive, and a rolling restart of three instances.
add_test(NAME cluster_durable_handover
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/handover_test.sh $<TARGET_FILE:tavrin>)
set_tests_properties(cluster_durable_handover PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
