set(shutdown_bench_LIBS tests platform_sql pkg_logger platform_core nlohmann_json::nlohmann_json fmt::fmt)
