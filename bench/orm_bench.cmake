set(orm_bench_LIBS platform_orm platform_sql internal_models SQLite::SQLite3)
