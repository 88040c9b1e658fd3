# The include direction between the modules of one folder (a module: Name.h with Name.cpp). The folder lists
# its modules from the lowest to the highest; a module may include only modules below it, so the includes
# run one way and a new back edge (a module including one that includes it, directly or round a circle) is
# refused. A file of the folder whose module is not in the list is refused too, so a new module gets its
# place on purpose. The files of a subfolder are modules of the folder like any other, named with the
# subfolder (Form/Form for Form/Form.h with Form/Form.cpp), so their includes are held to the same order. A
# folder without a single module is refused: a wrong path must not pass as a clean one. The few includes
# that must run upward (where the data really flows both ways) are named, each as from..to, and pass.
#
# At configure time: include(IncludeDirection) and call check_include_direction(). As a test:
#   cmake -DFOLDER=<dir> -DPREFIX=<include prefix> "-DORDER=<a;b;...>" "-DUPWARD=<a..b;...>" -P cmake/IncludeDirection.cmake

function(check_include_direction folder prefix order)
  set(upward "${ARGN}")
  set(rank 0)
  foreach(module IN LISTS order)
    set(rank_${module} ${rank})
    math(EXPR rank "${rank} + 1")
  endforeach()
  file(GLOB_RECURSE files RELATIVE ${folder} ${folder}/*.h ${folder}/*.cpp)
  list(SORT files)
  if(NOT files)
    message(FATAL_ERROR "${folder} holds no module of ${prefix} (no .h or .cpp file)")
  endif()
  set(problems "")
  foreach(file IN LISTS files)
    string(REGEX REPLACE "\\.(h|cpp)$" "" module "${file}")
    if(NOT DEFINED rank_${module})
      list(APPEND problems "${prefix}/${file}: module ${module} has no place in the order")
      continue()
    endif()
    file(STRINGS ${folder}/${file} includes REGEX "^#include \"${prefix}/[A-Za-z0-9_/]+\\.h\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"${prefix}/([A-Za-z0-9_/]+)\\.h\".*" "\\1" target "${line}")
      if(target STREQUAL module)
        continue()
      endif()
      list(FIND upward "${module}..${target}" named)
      if(NOT DEFINED rank_${target})
        list(APPEND problems "${prefix}/${file} includes ${target}, which has no place in the order")
      elseif(NOT rank_${target} LESS rank_${module} AND named EQUAL -1)
        list(APPEND problems "${prefix}/${file} includes ${target}, which is not below ${module}")
      endif()
    endforeach()
  endforeach()
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "The includes of ${prefix} must run from higher modules to lower ones "
                        "(the order is in ${prefix}/CMakeLists.txt):\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND FOLDER)
  check_include_direction(${FOLDER} ${PREFIX} "${ORDER}" "${UPWARD}")
endif()
