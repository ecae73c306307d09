# The Python versions the module supports and the build each gets: the versions of
# interpreters.txt, the table the test command runs (so CMake admits exactly what is tested).
set(QUORVEL_INTERPRETER_TABLE "${PROJECT_SOURCE_DIR}/interpreters.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVEL_INTERPRETER_TABLE}")

# quorvel_supported_pythons(<versions_var> <builds_var>): the versions (3.11, ...) and, at the
# same positions, their builds, each version once.
function(quorvel_supported_pythons versions_var builds_var)
  file(STRINGS "${QUORVEL_INTERPRETER_TABLE}" rows REGEX "^[^# \t]")
  set(versions "")
  set(builds "")
  foreach(row IN LISTS rows)
    if(NOT row MATCHES "^[^ \t]+[ \t]+([0-9]+\\.[0-9]+)[ \t]+([A-Za-z0-9_]+)[ \t]")
      message(FATAL_ERROR "interpreters.txt: cannot read the line '${row}'")
    endif()
    set(version "${CMAKE_MATCH_1}")
    set(build "${CMAKE_MATCH_2}")
    list(FIND versions "${version}" index)
    if(index EQUAL -1)
      list(APPEND versions "${version}")
      list(APPEND builds "${build}")
    else()
      list(GET builds ${index} known)
      if(NOT known STREQUAL build)
        message(FATAL_ERROR "interpreters.txt gives Python ${version} two builds: ${known} and ${build}")
      endif()
    endif()
  endforeach()
  set(${versions_var} "${versions}" PARENT_SCOPE)
  set(${builds_var} "${builds}" PARENT_SCOPE)
endfunction()

# quorvel_build_for_python(<version> <build_var>): the build of a supported version; a
# configure error that names the supported ones for any other.
function(quorvel_build_for_python version build_var)
  quorvel_supported_pythons(versions builds)
  list(FIND versions "${version}" index)
  if(index EQUAL -1)
    set(supported "")
    foreach(known build IN ZIP_LISTS versions builds)
      list(APPEND supported "CPython ${known} (${build})")
    endforeach()
    list(JOIN supported ", " supported)
    message(FATAL_ERROR
      "quorvel does not support Python ${version} (${Python_EXECUTABLE}).\n"
      "Supported: ${supported}; the table is interpreters.txt.")
  endif()
  list(GET builds ${index} build)
  set(${build_var} "${build}" PARENT_SCOPE)
endfunction()
