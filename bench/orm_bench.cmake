set(orm_bench_LIBS platform_orm platform_sql SQLite::SQLite3)
