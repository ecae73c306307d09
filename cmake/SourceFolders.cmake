# quorvel_folder_sources(<out_var> <folder>...): every .cpp file of the given folders (relative
# to the source tree). A file added to or removed from one of them re-runs the configure step
# at the next build. A folder that does not exist or holds no .cpp file is a configure error.
function(quorvel_folder_sources out_var)
  set(sources "")
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${folder}")
      message(FATAL_ERROR "source folder ${folder} does not exist")
    endif()
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${folder}/*.cpp")
    if(NOT found)
      message(FATAL_ERROR "source folder ${folder} holds no .cpp file")
    endif()
    list(SORT found)
    list(APPEND sources ${found})
  endforeach()
  set(${out_var} "${sources}" PARENT_SCOPE)
endfunction()
