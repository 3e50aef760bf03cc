# devsim replay end to end: a small recorded log goes through the microcontroller and
# CellWatch into a new log, one line per row, in order, with external power following
# each row; a damaged log is refused with the line it stumbled on.
#   cmake -DDEVSIM=path/to/devsim -DWORK=scratch/folder -P replay_check.cmake

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(header "Time,Have Packet,PIC Hi Volt ADC,PIC Lo Volt ADC,PIC Batt Temp,PIC Discharge Cnt,PIC Charge Cnt,PIC Version,PIC Ambient Temp,PIC Status,SPS ACLineStatus,SPS BatteryFlag,SPS BatteryLifePercent,SPS BatteryVoltage,SPS BatteryCurrent,SPS BatteryTemperature,SPS BatteryChemistry,Reboot,Suspend,PFI IRQ,PFI Critical Suspend,Low Batt,Very Low Batt")
# Have Packet, the eight PIC words, AC line; the record columns are what the old unit saw.
set(rows
  "1,3115,3115,1000,100,50,0x107,581,0x20,0"
  "1,3110,3110,1010,103,50,0x107,585,0x20,0"
  "0,0,0,0,0,0,0x0,0,0x0,0"
  "1,3150,3150,990,104,60,0x107,590,0x22,1"
  "1,3160,3160,980,104,75,0x108,590,0x22,1"
  "1,2500,2500,1000,110,75,0x108,590,0x20,0")
set(text "${header}\r\n")
set(second 0)
foreach(row IN LISTS rows)
  string(APPEND text "12: 0:${second},${row},1,50,3800,0,620,3,0,0,0,0,0,0\r\n")
  math(EXPR second "${second} + 5")
endforeach()
file(WRITE "${WORK}/recorded.csv" "${text}")

execute_process(COMMAND "${DEVSIM}" --root "${WORK}/root" replay "${WORK}/recorded.csv"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "devsim replay failed (${result}):\n${output}\n${errors}")
endif()
if(NOT output MATCHES "replay: 6 of 6 rows")
  message(FATAL_ERROR "no progress shown:\n${output}")
endif()

file(GLOB logs "${WORK}/root/Battery Logs/*.csv")
list(LENGTH logs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one new log, found: ${logs}")
endif()
# CMake's text reads drop the CR, so the line ends are counted in the bytes.
file(READ "${logs}" bytes HEX)
string(REGEX MATCHALL "0d0a" crlf "${bytes}")
list(LENGTH crlf crlf_count)
if(NOT crlf_count EQUAL 7)
  message(FATAL_ERROR "expected 7 lines ending in CR LF, found ${crlf_count}")
endif()
file(READ "${logs}" written)
string(REPLACE "\r" "" lf "${written}")
string(REGEX REPLACE "\n$" "" lf "${lf}")
string(REPLACE "\n" ";" lines "${lf}")
list(LENGTH lines line_count)
if(NOT line_count EQUAL 7)
  message(FATAL_ERROR "expected the header and 6 lines, got ${line_count}:\n${written}")
endif()
list(GET lines 0 first)
if(NOT first STREQUAL header)
  message(FATAL_ERROR "header differs:\n${first}")
endif()

set(index 1)
foreach(row IN LISTS rows)
  list(GET lines ${index} line)
  string(REPLACE "," ";" fields "${line}")
  list(SUBLIST fields 1 10 got)
  string(REPLACE ";" "," got "${got}")
  if(NOT got STREQUAL row)
    message(FATAL_ERROR "line ${index}: expected the reading ${row}, got ${got}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

# A damaged log: nothing runs, the message names the line.
file(WRITE "${WORK}/damaged.csv" "${header}\r\n12: 0: 0,1,3115,nonsense,1000,100,50,0x107,581,0x20,0\r\n")
execute_process(COMMAND "${DEVSIM}" --root "${WORK}/root2" replay "${WORK}/damaged.csv"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(result EQUAL 0 OR NOT errors MATCHES "line 2")
  message(FATAL_ERROR "a damaged log was not refused (${result}):\n${output}\n${errors}")
endif()
file(REMOVE_RECURSE "${WORK}")
