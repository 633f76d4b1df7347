set(startup_bench_LIBS platform_sql platform_core tests fmt::fmt)
