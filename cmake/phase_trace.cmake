# The phase record both profiling layers share (bench/phase_trace.cpp), with
# the OTF2 library when it is installed (Debian: libopen-trace-format2-dev);
# without it the layers time the phases and say that they cannot write a trace.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT TARGET PkgConfig::OTF2)
  pkg_check_modules(OTF2 QUIET IMPORTED_TARGET GLOBAL otf2)
endif()
get_property(otf2_looked GLOBAL PROPERTY BUCKET_SORT_OTF2_LOOKED)
if(NOT TARGET PkgConfig::OTF2 AND NOT otf2_looked)
  set_property(GLOBAL PROPERTY BUCKET_SORT_OTF2_LOOKED TRUE)
  bucket_sort_pkg_config_dirs(otf2_dirs)
  bucket_sort_left_out("OTF2" "otf2.pc not found by pkg-config: the phase layers write no traces \
and the timeline tests are not built" ${otf2_dirs})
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
