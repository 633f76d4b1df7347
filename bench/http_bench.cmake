set(http_bench_LIBS internal_api_routes internal_database tests fmt::fmt)
