# Which MPI the program is built on (BUCKET_SORT_MPI: openmpi, mpich or smpi),
# and that MPI's own launcher as MPIEXEC_EXECUTABLE. FindMPI takes the first
# mpiexec on the path, which on a machine with both MPIs is whichever the
# alternatives chose; a launcher of another MPI starts every rank as a job of
# its own, each with a whole report and status 0, so it is refused here.

if(MPI_CXX_LIBRARY_VERSION_STRING MATCHES "Open MPI")
  set(mpi_kind openmpi)
  set(launcher_names mpiexec.openmpi mpirun.openmpi mpiexec mpirun)
elseif(MPI_CXX_LIBRARY_VERSION_STRING MATCHES "MPICH")
  set(mpi_kind mpich)
  set(launcher_names mpiexec.mpich mpiexec.hydra mpiexec)
elseif(MPI_CXX_LIBRARY_VERSION_STRING MATCHES "SMPI|SimGrid" OR MPI_CXX_COMPILER MATCHES "smpicxx")
  set(mpi_kind smpi)
  set(launcher_names smpirun)
else()
  message(FATAL_ERROR "Cannot tell which MPI ${MPI_CXX_COMPILER} builds for "
    "(library version: '${MPI_CXX_LIBRARY_VERSION_STRING}'); Open MPI and MPICH are supported")
endif()

# mpi_launcher_kind(PATH VAR): openmpi, mpich or unknown, from the launcher's --version.
function(mpi_launcher_kind path var)
  execute_process(COMMAND ${path} --version OUTPUT_VARIABLE text ERROR_VARIABLE text
    RESULT_VARIABLE ignored TIMEOUT 20)
  if(text MATCHES "Open MPI|OpenRTE")
    set(${var} openmpi PARENT_SCOPE)
  elseif(text MATCHES "HYDRA")
    set(${var} mpich PARENT_SCOPE)
  else()
    set(${var} unknown PARENT_SCOPE)
  endif()
endfunction()

if(mpi_kind STREQUAL "smpi")
  find_program(smpirun_path smpirun)
  set(MPIEXEC_EXECUTABLE ${smpirun_path} CACHE FILEPATH "The MPI launcher" FORCE)
  set(BUCKET_SORT_MPI ${mpi_kind} CACHE INTERNAL "The MPI the programs are built on")
  return()
endif()

# The launcher beside the compiler wrapper first, then on the path.
get_filename_component(wrapper_dir "${MPI_CXX_COMPILER}" DIRECTORY)
set(derived "")
foreach(name IN LISTS launcher_names)
  if(NOT derived)
    find_program(launcher_${name} NAMES ${name} HINTS "${wrapper_dir}" NO_CACHE)
    if(launcher_${name})
      mpi_launcher_kind(${launcher_${name}} kind)
      if(kind STREQUAL mpi_kind)
        set(derived ${launcher_${name}})
      endif()
    endif()
  endif()
endforeach()

mpi_launcher_kind("${MPIEXEC_EXECUTABLE}" given_kind)
if(NOT given_kind STREQUAL mpi_kind)
  if(BUCKET_SORT_MPIEXEC_GIVEN)
    message(FATAL_ERROR "MPIEXEC_EXECUTABLE=${MPIEXEC_EXECUTABLE} is a launcher of "
      "${given_kind}, but ${MPI_CXX_COMPILER} builds for ${mpi_kind}: its ranks would each "
      "start as a job of their own. Name a launcher of ${mpi_kind}, or leave it out.")
  endif()
  if(NOT derived)
    message(FATAL_ERROR "No launcher of ${mpi_kind} found (looked for ${launcher_names})")
  endif()
  set(MPIEXEC_EXECUTABLE ${derived} CACHE FILEPATH "The MPI launcher" FORCE)
elseif(NOT BUCKET_SORT_MPIEXEC_GIVEN AND derived AND NOT MPIEXEC_EXECUTABLE STREQUAL derived)
  # FindMPI's pick is a generic name (/usr/bin/mpiexec), which the
  # alternatives may later point at another MPI; the MPI's own name stays.
  set(MPIEXEC_EXECUTABLE ${derived} CACHE FILEPATH "The MPI launcher" FORCE)
endif()
message(STATUS "MPI: ${mpi_kind}, launcher ${MPIEXEC_EXECUTABLE}")
set(BUCKET_SORT_MPI ${mpi_kind} CACHE INTERNAL "The MPI the programs are built on")
