set(fleet_bench_LIBS bench_fleet)
