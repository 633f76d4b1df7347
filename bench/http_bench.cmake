set(http_bench_LIBS internal_api_routes tests fmt::fmt)
