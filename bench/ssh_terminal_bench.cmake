set(ssh_terminal_bench_LIBS internal_services internal_database tests platform_sql fmt::fmt Boost::headers)
