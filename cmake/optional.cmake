# Optional packages: each one found when it is there and left out when it is
# not, with one configure message at the end (bucket_sort_report_left_out)
# that says what was left out and why. A package found missing is looked for
# again once it may have appeared: the configure depends on the directories
# where it would be installed, so that the next build re-runs it after an
# install there (a package's files land in them, and their times change).

# bucket_sort_left_out(WHAT WHY [WATCHED_DIR...])
function(bucket_sort_left_out what why)
  set_property(GLOBAL APPEND PROPERTY BUCKET_SORT_LEFT_OUT "${what} (${why})")
  foreach(dir IN LISTS ARGN)
    # A directory not there yet is made inside its parent.
    if(NOT IS_DIRECTORY "${dir}")
      get_filename_component(dir "${dir}" DIRECTORY)
    endif()
    if(IS_DIRECTORY "${dir}")
      set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}")
    endif()
  endforeach()
endfunction()

# The directories on PATH, where a program would appear.
function(bucket_sort_path_dirs var)
  set(dirs "$ENV{PATH}")
  string(REPLACE ":" ";" dirs "${dirs}")
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

# The prefixes find_package searches (CMAKE_PREFIX_PATH, the parents of PATH's
# bin directories, the system's), and in them the directories where a CMake
# package's configuration or headers would appear.
function(bucket_sort_package_dirs var)
  set(prefixes ${CMAKE_PREFIX_PATH} ${CMAKE_SYSTEM_PREFIX_PATH})
  set(env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  string(REPLACE ":" ";" env_prefixes "${env_prefixes}")
  list(APPEND prefixes ${env_prefixes})
  bucket_sort_path_dirs(path_dirs)
  foreach(dir IN LISTS path_dirs)
    if(dir MATCHES "/s?bin/?$")
      get_filename_component(parent "${dir}" DIRECTORY)
      list(APPEND prefixes "${parent}")
    endif()
  endforeach()
  set(dirs "")
  foreach(prefix IN LISTS prefixes)
    if(prefix STREQUAL "" OR prefix STREQUAL "/")
      continue()
    endif()
    foreach(sub lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake lib/cmake lib64/cmake share/cmake include)
      list(APPEND dirs "${prefix}/${sub}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

# The directories pkg-config reads its .pc files from.
function(bucket_sort_pkg_config_dirs var)
  set(dirs "")
  if(PKG_CONFIG_EXECUTABLE)
    if(DEFINED ENV{PKG_CONFIG_LIBDIR})
      set(default "$ENV{PKG_CONFIG_LIBDIR}")
    else()
      execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable pc_path pkg-config
        OUTPUT_VARIABLE default OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    set(all "$ENV{PKG_CONFIG_PATH}:${default}")
    string(REPLACE ":" ";" dirs "${all}")
    list(REMOVE_ITEM dirs "")
  else()
    # pkg-config itself is missing.
    bucket_sort_path_dirs(dirs)
  endif()
  set(${var} ${dirs} PARENT_SCOPE)
endfunction()

function(bucket_sort_report_left_out)
  get_property(left_out GLOBAL PROPERTY BUCKET_SORT_LEFT_OUT)
  if(left_out)
    list(JOIN left_out "; " text)
    message(STATUS "Left out: ${text}")
  else()
    message(STATUS "Left out: nothing; every optional part is built")
  endif()
endfunction()
