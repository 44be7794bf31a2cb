# The phase record both profiling layers share (bench/phase_trace.cpp), with
# the OTF2 library when it is installed (Debian: libopen-trace-format2-dev);
# without it the layers time the phases and say that they cannot write a trace.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT TARGET PkgConfig::OTF2)
  pkg_check_modules(OTF2 QUIET IMPORTED_TARGET otf2)
endif()
if(NOT TARGET PkgConfig::OTF2 AND NOT PHASE_TRACE_WARNED)
  message(STATUS "OTF2 not found: the phase layers write no traces")
  set(PHASE_TRACE_WARNED TRUE CACHE INTERNAL "")
endif()

# add_phase_trace(TARGET): TARGET records its phases through bench/phase_trace.
function(add_phase_trace target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bench/phase_trace.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bench)
  if(TARGET PkgConfig::OTF2)
    target_compile_definitions(${target} PRIVATE PHASE_TRACE_OTF2)
    target_link_libraries(${target} PRIVATE PkgConfig::OTF2)
  endif()
endfunction()
