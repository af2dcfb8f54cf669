# Runs one README program for CTest: it passes when the program exits 0 and,
# if EXPECT is given, its standard output (less the blank at either end)
# matches that regular expression. (CTest's PASS_REGULAR_EXPRESSION alone
# would ignore the exit code.)
#   cmake -DPROGRAM=<file> [-DEXPECT=<regex>] -P RunProgram.cmake

# The program's own time limit, below the test's (30 s), so that a program
# that hangs is killed here and not left behind when CTest ends this script.
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE output TIMEOUT 20)
message("${output}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with ${status}")
endif()
string(STRIP "${output}" output)
if(DEFINED EXPECT AND NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${PROGRAM} did not print ${EXPECT}")
endif()
