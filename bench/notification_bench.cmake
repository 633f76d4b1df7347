set(notification_bench_LIBS internal_services internal_repository internal_database platform_http platform_core Boost::headers fmt::fmt)
