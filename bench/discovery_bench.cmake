set(discovery_bench_LIBS internal_discovery fmt::fmt)
