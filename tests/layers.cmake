# Run by ctest as `layers` (cmake -DROOT=<source dir> -P tests/layers.cmake). The layers depend
# one way -- daemon -> server -> proto -> linkcoding -> platform -- and proto/ reads no clock and
# waits on no thread: it is given `now`.
set(no_clock "(platform/clock\\.h|<(thread|chrono|mutex|condition_variable|semaphore|future)>)")
set(clock_calls "(monotonic_us|monotonic_ns|wall_clock_us|sleep_us|wait_while_equal)\\(")
set(rules
  "platform|^#include \"(linkcoding|proto|server|daemon|client)/"
  "linkcoding|^#include \"(proto|server|daemon|client)/"
  "proto|^#include \"(server|daemon|client)/"
  "proto|^#include ${no_clock}"
  "proto|${clock_calls}"
  "server|^#include \"(daemon|client)/")
set(failed FALSE)
foreach(rule ${rules})
  string(FIND "${rule}" "|" bar)
  string(SUBSTRING "${rule}" 0 ${bar} dir)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${rule}" ${start} -1 forbidden)
  file(GLOB_RECURSE files ${ROOT}/${dir}/*.h ${ROOT}/${dir}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} hits REGEX "${forbidden}")
    if(hits)
      message(SEND_ERROR "${file}: ${hits}")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()
if(NOT failed)
  message(STATUS "layers depend one way")
endif()
