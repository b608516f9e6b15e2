# Run by ctest as `layers` (cmake -DROOT=<source dir> -P tests/layers.cmake). The layers depend
# one way -- daemon -> server -> proto -> linkcoding -> platform -- and proto/ reads no clock and
# waits on no thread: it is given `now`. The client speaks to the server through proto alone.
# The benchmarks share helpers with the tests through testkit/, never by reaching into tests/,
# and testkit/ stands on the product's layers alone.
set(no_clock "(platform/clock\\.h|<(thread|chrono|mutex|condition_variable|semaphore|future)>)")
set(clock_calls "(monotonic_us|monotonic_ns|wall_clock_us|sleep_us|wait_while_equal)\\(")
set(rules
  "platform|^#include \"(linkcoding|proto|server|daemon|client)/"
  "linkcoding|^#include \"(proto|server|daemon|client)/"
  "proto|^#include \"(server|daemon|client)/"
  "proto|^#include ${no_clock}"
  "proto|${clock_calls}"
  "server|^#include \"(daemon|client)/"
  "client|^#include \"(server|daemon)/"
  "bench|^#include \"tests/"
  "testkit|^#include \"(tests|bench|client)/")
# Nothing that ships includes test or benchmark code.
foreach(dir platform linkcoding proto server daemon client)
  list(APPEND rules "${dir}|^#include \"(tests|testkit|bench)/")
endforeach()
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
