set(jwt_bench_LIBS pkg_jwt)
