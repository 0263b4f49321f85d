# Ninja job pools: how many compiles and links run at once, whatever the number of cores, so a
# build stays within the memory of the smallest machine it runs on (24 GiB).
#
#   heavy     the Beast and coroutine sources; each takes 0.8 to 1.7 GB to compile with the
#             default preset, up to about 2.7 GB under the sanitizers
#   compile   every other source, at most about 0.8 GB (1.2 GB under the sanitizers)
#   link      the programs
#
# A sanitizer build at the full width of the pools peaks near 3 x 2.7 + 10 x 1.2 + 2 x 0.5 GB.
# Without more cores than the pools, Ninja's own job count (cores + 2) is the limit.
set(KESTRUNE_HEAVY_JOBS 3 CACHE STRING "Heavy sources (Beast, coroutines) compiled at once")
set(KESTRUNE_COMPILE_JOBS 10 CACHE STRING "Other sources compiled at once")
set(KESTRUNE_LINK_JOBS 2 CACHE STRING "Programs linked at once")
set_property(GLOBAL PROPERTY JOB_POOLS heavy=${KESTRUNE_HEAVY_JOBS}
                                       compile=${KESTRUNE_COMPILE_JOBS} link=${KESTRUNE_LINK_JOBS})
set(CMAKE_JOB_POOL_COMPILE compile)
set(CMAKE_JOB_POOL_LINK link)

# kestrune_heavy_sources(target source...): compiles those sources of target in the heavy pool.
# A pool belongs to a target, so the sources move into an object library of their own, built
# with the target's own include directories, definitions, options and libraries, whose objects
# go into the target. Call it once every target_link_libraries of target is made.
function(kestrune_heavy_sources target)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${ARGN})
    if(NOT source IN_LIST sources)
      message(FATAL_ERROR "kestrune_heavy_sources: ${source} is not a source of ${target}")
    endif()
  endforeach()
  list(REMOVE_ITEM sources ${ARGN})
  set_property(TARGET ${target} PROPERTY SOURCES ${sources})

  set(heavy ${target}_heavy)
  add_library(${heavy} OBJECT ${ARGN})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${heavy} PROPERTY ${property} ${value})
    else()
      set_property(TARGET ${heavy} PROPERTY ${property})
    endif()
  endforeach()
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(libraries)
    target_link_libraries(${heavy} PRIVATE ${libraries})
  endif()
  set_property(TARGET ${heavy} PROPERTY JOB_POOL_COMPILE heavy)
  target_link_libraries(${target} PRIVATE ${heavy})
endfunction()
