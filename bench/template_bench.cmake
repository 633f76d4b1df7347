set(template_bench_LIBS internal_repository internal_database platform_sql platform_crypto tests fmt::fmt)
