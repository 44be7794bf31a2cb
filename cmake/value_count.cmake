# The data set's sizes: whole numbers the program's int counts hold, and a
# build of another size than the default says so in the configure's summary.
foreach(variable BUCKET_SORT_VALUE_COUNT BUCKET_SORT_TEST_VALUE_COUNT)
  if(NOT "${${variable}}" MATCHES "^[1-9][0-9]*$" OR "${${variable}}" GREATER 2147483647)
    message(FATAL_ERROR "${variable} is \"${${variable}}\": it wants a whole number of values "
      "from 1 to 2147483647")
  endif()
endforeach()
if(NOT BUCKET_SORT_VALUE_COUNT EQUAL BUCKET_SORT_DEFAULT_VALUE_COUNT)
  message(STATUS "bucket_sort: a data set of ${BUCKET_SORT_VALUE_COUNT} values, not the "
    "default ${BUCKET_SORT_DEFAULT_VALUE_COUNT} (BUCKET_SORT_VALUE_COUNT); scripts/run.sh and "
    "an install take only a build of the default")
endif()

# bucket_sort_value_count(TARGET [COUNT]): TARGET built for a data set of
# COUNT values, or of BUCKET_SORT_VALUE_COUNT. The default size adds no
# definition, so that its programs are those of constants.h byte for byte.
function(bucket_sort_value_count target)
  set(count ${BUCKET_SORT_VALUE_COUNT})
  if(ARGC GREATER 1)
    set(count ${ARGV1})
  endif()
  if(NOT count EQUAL BUCKET_SORT_DEFAULT_VALUE_COUNT)
    target_compile_definitions(${target} PRIVATE BUCKET_SORT_VALUE_COUNT=${count})
  endif()
endfunction()
