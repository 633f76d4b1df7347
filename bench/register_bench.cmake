set(register_bench_LIBS tests platform_core fmt::fmt)
