set(shutdown_bench_LIBS tests internal_database platform_sql pkg_logger platform_core nlohmann_json::nlohmann_json fmt::fmt)
