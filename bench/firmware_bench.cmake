set(firmware_bench_LIBS internal_services internal_services_upgraders tests fmt::fmt)
