# cmake --install BUILD --prefix DIR: the program and its output checker, the
# Slurm batch script set to run them, a modulefile, and the docs. The
# programs of each MPI and version have a directory of their own, so that an
# Open MPI build and an MPICH build installed into one prefix stand side by
# side, each with its own modulefile (bucket_sort/VERSION-openmpi,
# bucket_sort/VERSION-mpich).
include(GNUInstallDirs)
if(NOT BUCKET_SORT_MPI STREQUAL "openmpi" AND NOT BUCKET_SORT_MPI STREQUAL "mpich")
  return()  # a simulation build: its programs run under smpirun from the tree
endif()

set(BUCKET_SORT_VARIANT "${PROJECT_VERSION}-${BUCKET_SORT_MPI}")
set(BUCKET_SORT_INSTALL_PROGRAMDIR "${CMAKE_INSTALL_LIBEXECDIR}/bucket_sort/${BUCKET_SORT_VARIANT}"
  CACHE STRING "Where the programs of this MPI's build are installed, under the prefix")
set(BUCKET_SORT_INSTALL_MODULEDIR "${CMAKE_INSTALL_DATADIR}/modulefiles"
  CACHE STRING "The directory to 'module use', under the prefix; its modulefile is bucket_sort/${BUCKET_SORT_VARIANT}")

# Which MPI, in words: "Open MPI 4.1.4", "MPICH 4.0.2".
if(MPI_CXX_LIBRARY_VERSION_STRING MATCHES "Open MPI v([0-9][0-9.]*)")
  set(mpi_words "Open MPI ${CMAKE_MATCH_1}")
elseif(MPI_CXX_LIBRARY_VERSION_STRING MATCHES "MPICH Version:[ \t]*([0-9][0-9a-z.]*)")
  set(mpi_words "MPICH ${CMAKE_MATCH_1}")
elseif(BUCKET_SORT_MPI STREQUAL "openmpi")
  set(mpi_words "Open MPI")
else()
  set(mpi_words "MPICH")
endif()

# The module's program is the program as it is: no install of another size.
if(NOT BUCKET_SORT_VALUE_COUNT EQUAL BUCKET_SORT_DEFAULT_VALUE_COUNT)
  install(CODE "message(FATAL_ERROR \"this tree is built for a data set of \
${BUCKET_SORT_VALUE_COUNT} values (BUCKET_SORT_VALUE_COUNT); the installed module holds \
the program of ${BUCKET_SORT_DEFAULT_VALUE_COUNT}: install from a build of the default\")")
endif()
install(TARGETS bucket_sort DESTINATION "${BUCKET_SORT_INSTALL_PROGRAMDIR}")
# Beside other tools on a user's PATH, the checker's name says whose it is.
install(PROGRAMS $<TARGET_FILE:check_output> DESTINATION "${BUCKET_SORT_INSTALL_PROGRAMDIR}"
  RENAME bucket_sort_check_output)
# The pages and the pictures they show, where the README's links find them;
# their links to what is not installed (results/, scripts) become text
# (install_docs.cmake). The records under results/ stay in the source tree.
# The licence beside them.
install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DOCDIR}")
file(GLOB_RECURSE doc_pages RELATIVE "${PROJECT_SOURCE_DIR}" docs/*.md)
file(GLOB_RECURSE doc_pictures RELATIVE "${PROJECT_SOURCE_DIR}" docs/*.png)
set(doc_pages README.md ${doc_pages})
foreach(file IN LISTS doc_pictures)
  get_filename_component(dir "${file}" DIRECTORY)
  install(FILES "${file}" DESTINATION "${CMAKE_INSTALL_DOCDIR}/${dir}")
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_DOCDIR}")
  set(doc_dest "${CMAKE_INSTALL_DOCDIR}")
else()
  set(doc_dest "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}")
endif()
install(CODE "
  set(BUCKET_SORT_DOC_SOURCE \"${PROJECT_SOURCE_DIR}\")
  set(BUCKET_SORT_DOC_PAGES \"${doc_pages}\")
  set(BUCKET_SORT_DOC_INSTALLED \"${doc_pages};${doc_pictures};LICENSE;docs/\")
  set(BUCKET_SORT_DOC_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/install-staged/doc\")
  set(BUCKET_SORT_DOC_DEST \"${doc_dest}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_docs.cmake\")
")

# The batch script and the modulefile name the installed program by its
# path, which is known only when installing (--prefix).
set(sbatch_source "${PROJECT_SOURCE_DIR}/scripts/slurm/bucket_sort.sbatch")
set(sbatch_line [[program=${BUCKET_SORT:-build/src/bucket_sort}]])
file(READ "${sbatch_source}" sbatch_text)
string(FIND "${sbatch_text}" "${sbatch_line}" at)
if(at LESS 0)
  message(FATAL_ERROR "${sbatch_source} has no line '${sbatch_line}' to point at the installed program")
endif()
set(staged "${CMAKE_CURRENT_BINARY_DIR}/install-staged")
install(CODE "
  set(programs \"\${CMAKE_INSTALL_PREFIX}/${BUCKET_SORT_INSTALL_PROGRAMDIR}\")
  set(BUCKET_SORT_PROGRAM_DIR \"\${programs}\")
  set(BUCKET_SORT_SBATCH \"\${programs}/bucket_sort.sbatch\")
  set(BUCKET_SORT_VERSION \"${PROJECT_VERSION}\")
  set(BUCKET_SORT_MPI \"${BUCKET_SORT_MPI}\")
  set(BUCKET_SORT_MPI_WORDS \"${mpi_words}\")
  set(BUCKET_SORT_MPIEXEC \"${MPIEXEC_EXECUTABLE}\")
  set(BUCKET_SORT_MPI_CXX \"${MPI_CXX_COMPILER}\")
  file(READ \"${sbatch_source}\" text)
  string(REPLACE [[${sbatch_line}]]
    \"# Installed: runs the program installed beside this script unless BUCKET_SORT names another.
program=\\\${BUCKET_SORT:-\${programs}/bucket_sort}\" text \"\${text}\")
  file(WRITE \"${staged}/bucket_sort.sbatch\" \"\${text}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/cmake/bucket_sort.modulefile.in\"
    \"${staged}/${BUCKET_SORT_VARIANT}\" @ONLY)
  file(INSTALL DESTINATION \"\${programs}\" TYPE PROGRAM FILES \"${staged}/bucket_sort.sbatch\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${BUCKET_SORT_INSTALL_MODULEDIR}/bucket_sort\"
    TYPE FILE FILES \"${staged}/${BUCKET_SORT_VARIANT}\")
")
