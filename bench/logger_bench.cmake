# spdlog is the comparison baseline only; without it the bench measures our
# logger alone and reports the spdlog comparisons as not measured.
find_package(spdlog CONFIG QUIET)
if(spdlog_FOUND)
  set(logger_bench_LIBS pkg_logger spdlog::spdlog)
  set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/logger_bench.cc APPEND PROPERTY COMPILE_DEFINITIONS QELVAR_HAVE_SPDLOG=1)
else()
  set(logger_bench_LIBS pkg_logger)
endif()
