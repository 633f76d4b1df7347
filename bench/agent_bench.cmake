set(agent_bench_LIBS internal_services internal_repository internal_database tests fmt::fmt)
