set(fairness_bench_LIBS tests fmt::fmt)
