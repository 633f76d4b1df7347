set(monitoring_bench_LIBS internal_api_routes internal_services internal_database tests fmt::fmt)
