set(ssh_terminal_bench_LIBS internal_services tests platform_sql fmt::fmt Boost::headers)
