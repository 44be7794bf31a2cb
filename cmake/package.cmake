# Releases (docs/release.md). The source tarball, from any build directory:
#   cpack --config BUILD/CPackSourceConfig.cmake   -> bucket_sort-VERSION.tar.gz
# and a Debian package of this build's MPI, from an Open MPI or MPICH build:
#   cpack -G DEB --config BUILD/CPackConfig.cmake  -> bucket-sort-MPI_VERSION-1_amd64.deb
set(CPACK_PACKAGE_NAME bucket_sort)
set(CPACK_PACKAGE_VENDOR "the bucket_sort developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
# The patterns below reach cpack as written.
set(CPACK_VERBATIM_VARIABLES TRUE)

# The source tarball holds what a build needs: not git, build trees (build*/
# and any directory with a CMakeCache.txt, looked for when cpack runs),
# caches, or results/, the records of measurements, which no build reads.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "bucket_sort-${PROJECT_VERSION}")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" source_pattern "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
  "^${source_pattern}/\\.git(/|$)"
  "^${source_pattern}/build[^/]*(/|$)"
  "^${source_pattern}/results(/|$)"
  "/__pycache__(/|$)" "\\.py[co]$" "/\\.cache(/|$)" "/_CPack_Packages(/|$)"
  "~$" "/\\.#" "\\.sw[po]$")

# Read by cpack for each package it makes, with that package's settings.
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_BINARY_DIR}/cpack_project_config.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "\
# Written by cmake/package.cmake.
if(CPACK_SOURCE_PACKAGE_FILE_NAME AND CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
  # A build tree inside the source tree, by whatever name.
  file(GLOB caches \"${PROJECT_SOURCE_DIR}/*/CMakeCache.txt\")
  foreach(cache IN LISTS caches)
    get_filename_component(tree \"\${cache}\" DIRECTORY)
    string(REGEX REPLACE \"([][+.*()^$?|\\\\\\\\])\" \"\\\\\\\\\\\\1\" tree \"\${tree}\")
    list(APPEND CPACK_IGNORE_FILES \"^\${tree}(/|$)\")
  endforeach()
endif()
")

if(NOT BUCKET_SORT_MPI STREQUAL "openmpi" AND NOT BUCKET_SORT_MPI STREQUAL "mpich")
  include(CPack)
  return()  # a simulation build installs nothing to package
endif()

# The Debian packages: one per MPI, bucket-sort-openmpi and bucket-sort-mpich,
# which stand side by side. Each MPI's programs are in a directory of their
# own (cmake/install.cmake), and each package's docs, copyright and changelog
# in /usr/share/doc/PACKAGE, as Debian wants: the two share no file.
set(CPACK_GENERATOR DEB)
set(deb_name "bucket-sort-${BUCKET_SORT_MPI}")
set(CPACK_DEBIAN_PACKAGE_NAME "${deb_name}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(BUCKET_SORT_PACKAGE_MAINTAINER "bucket_sort developers <bucket-sort@example.org>"
  CACHE STRING "The Maintainer of the Debian packages: name <address>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BUCKET_SORT_PACKAGE_MAINTAINER}")
# The libraries (the MPI's among them) from dpkg-shlibdeps; the launcher by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(BUCKET_SORT_MPI STREQUAL "openmpi")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS openmpi-bin)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS mpich)
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "parallel bucket sort as one MPI job, built for ${mpi_words}")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
bucket_sort sorts a data set of 1,000,000 values as one MPI job: rank 0
sends each rank a bucket, each sorts its own, and rank 0 gathers them.
This package is its build for ${mpi_words}: the program and its output
checker in /usr/${BUCKET_SORT_INSTALL_PROGRAMDIR}, a Slurm batch
script, and a modulefile, bucket_sort/${BUCKET_SORT_VARIANT}, under
/usr/${BUCKET_SORT_INSTALL_MODULEDIR}. Under the BSD 3-Clause licence.")

# Before the package is made from the staged files: the docs moved to the
# package's own directory, with Debian's copyright file and changelog; the
# programs stripped (the checker is installed as a file, which CPack leaves
# whole) and without the run path to the MPI's libraries, which Debian's MPI
# packages put where the loader looks.
set(deb_doc "${CMAKE_CURRENT_BINARY_DIR}/deb-doc")
file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
string(REGEX REPLACE "^BSD 3-Clause License\n\nCopyright [^\n]*\n\n" "" licence "${licence}")
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REGEX REPLACE "\n$" "" licence "${licence}")
string(REPLACE "\n" "\n " licence " ${licence}")
file(WRITE "${deb_doc}/copyright" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: bucket_sort

Files: *
Copyright: 2026-2027, the bucket_sort developers
License: BSD-3-Clause
${licence}
")
file(WRITE "${deb_doc}/changelog.Debian" "\
${deb_name} (${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${BUCKET_SORT_PACKAGE_MAINTAINER}  Mon, 04 Jan 2027 00:00:00 +0000
")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_BINARY_DIR}/cpack_deb_docs.cmake")
file(WRITE "${CPACK_PRE_BUILD_SCRIPTS}" "\
# Written by cmake/package.cmake.
if(CPACK_GENERATOR STREQUAL \"DEB\")
  set(doc \"\${CPACK_TEMPORARY_DIRECTORY}\${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc\")
  file(RENAME \"\${CPACK_TEMPORARY_DIRECTORY}\${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\" \"\${doc}/${deb_name}\")
  file(COPY \"${deb_doc}/copyright\" DESTINATION \"\${doc}/${deb_name}\")
  file(COPY \"${deb_doc}/changelog.Debian\" DESTINATION \"\${doc}/${deb_name}\")
  execute_process(COMMAND gzip -9nf \"\${doc}/${deb_name}/changelog.Debian\" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"gzip of the package's changelog failed\")
  endif()
  set(programs \"\${CPACK_TEMPORARY_DIRECTORY}\${CPACK_PACKAGING_INSTALL_PREFIX}/${BUCKET_SORT_INSTALL_PROGRAMDIR}\")
  foreach(program bucket_sort bucket_sort_check_output)
    file(RPATH_REMOVE FILE \"\${programs}/\${program}\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      --strip-unneeded \"\${programs}/\${program}\" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"strip of \${program} failed\")
    endif()
  endforeach()
endif()
")
include(CPack)
