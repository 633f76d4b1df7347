set(admin_bench_LIBS internal_services internal_repository internal_database platform_sql tests fmt::fmt)
