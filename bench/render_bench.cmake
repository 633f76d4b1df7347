set(render_bench_LIBS pkg_template pkg_config platform_archive platform_crypto nlohmann_json::nlohmann_json fmt::fmt ZLIB::ZLIB)
