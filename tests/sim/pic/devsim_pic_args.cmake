# devsim pic refuses what it cannot serve and says why, before it opens any pty. Numbers are
# decimal (a leading zero is no octal) or hexadecimal after "0x".
#   cmake -DDEVSIM=path/to/devsim -P devsim_pic_args.cmake

# Each case is ARGS=MESSAGE: the arguments separated by "|", and what standard error
# must say. Without --pty every valid line is refused for the missing --pty.
set(cases
  "--charge|08=--pty is required"
  "--charge|050=--pty is required"
  "--version|0x0107=--pty is required"
  "--charge|101=--charge needs a number from 0 to 100"
  "--charge|-5=--charge needs a number from 0 to 100"
  "--capacity|4000mAh=--capacity needs a number from 100 to 20000"
  "--latency|0x=--latency needs a number from 0 to 10000"
  "--pty|--trace=--trace: 1 required FILE missing"
  "--pty|--colour=unknown option \"--colour\"")
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "=" split)
  string(SUBSTRING "${entry}" 0 ${split} args)
  math(EXPR from "${split} + 1")
  string(SUBSTRING "${entry}" ${from} -1 expected)
  string(REPLACE "|" ";" args "${args}")
  execute_process(COMMAND "${DEVSIM}" pic ${args}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors
                  TIMEOUT 60)
  if(NOT result EQUAL 2)
    message(FATAL_ERROR "devsim pic ${args}: exit ${result}, expected 2\n${output}${errors}")
  endif()
  string(FIND "${errors}" "${expected}" at)
  if(at LESS 0)
    message(FATAL_ERROR "devsim pic ${args}: expected \"${expected}\" on standard error:\n${errors}")
  endif()
endforeach()
