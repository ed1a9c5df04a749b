# The Win32 pieces (runner/win32, tellaro_controller/win32, tlr_pos_offline/src/win32) run their own tests under
# Wine: CTest builds them with mingw-w64 (cmake/windows, test "windows_build"), makes a private Wine prefix in this
# build folder ("windows_prefix"), runs each test case in it, and afterwards ends Wine's server and removes the
# prefix ("windows_stop"; TLR_KEEP_WINE_PREFIX=1 in the environment keeps it for the next run).
# Every one of these tests has the label "windows": `ctest -LE windows` leaves them all out, the build included.
set(TLR_WINDOWS_DIR "${CMAKE_BINARY_DIR}/windows")
set(TLR_WINE_SCRIPT "${PROJECT_SOURCE_DIR}/cmake/windows/wine.sh")
set(TLR_WINE_PREFIX "${TLR_WINDOWS_DIR}/prefix")

add_test(NAME windows_build
         COMMAND bash "${TLR_WINE_SCRIPT}" build "${PROJECT_SOURCE_DIR}/cmake/windows" "${TLR_WINDOWS_DIR}/build" 4)
set_tests_properties(windows_build PROPERTIES LABELS windows FIXTURES_SETUP windows_build PROCESSORS 4 TIMEOUT 1800)
add_test(NAME windows_prefix COMMAND bash "${TLR_WINE_SCRIPT}" prefix "${TLR_WINE_PREFIX}")
set_tests_properties(windows_prefix PROPERTIES LABELS windows FIXTURES_SETUP windows_prefix TIMEOUT 900)
add_test(NAME windows_stop COMMAND bash "${TLR_WINE_SCRIPT}" stop "${TLR_WINE_PREFIX}")
set_tests_properties(windows_stop PROPERTIES LABELS windows FIXTURES_CLEANUP windows_prefix TIMEOUT 120)

# One CTest test per TEST, TEST_F or TEST_P of a test program's sources (a TEST_P with all its rows), found by
# reading the sources: listing them would mean running Wine when CTest starts, even for `-LE windows`.
function(tlr_windows_test_cases program folder)
    file(GLOB sources CONFIGURE_DEPENDS "${folder}/*.cpp")
    set(macro "(TEST|TEST_F|TEST_P)\\([ \t\r\n]*([A-Za-z0-9_]+)[ \t\r\n]*,[ \t\r\n]*([A-Za-z0-9_]+)[ \t\r\n]*\\)")
    foreach(source IN LISTS sources)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
        file(READ "${source}" text)
        string(REGEX MATCHALL "${macro}" cases "${text}")
        foreach(case IN LISTS cases)
            string(REGEX MATCH "${macro}" parts "${case}")
            set(name "${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
            if(CMAKE_MATCH_1 STREQUAL "TEST_P")
                set(filter "*/${name}/*")
            else()
                set(filter "${name}")
            endif()
            add_test(NAME "${name}"
                     COMMAND bash "${TLR_WINE_SCRIPT}" run "${TLR_WINE_PREFIX}"
                             "${TLR_WINDOWS_DIR}/build/${program}.exe" "--gtest_filter=${filter}")
            # One program at a time in the prefix: several Wine programs starting together on a loaded machine
            # (each one's first window, console or child process) can hang all of them until their time limit.
            # That also keeps apart the cases of one suite, which may share the machine's state (the user's theme
            # setting). A filter that selects nothing would pass without testing anything: it fails.
            set_tests_properties("${name}" PROPERTIES
                LABELS windows
                FIXTURES_REQUIRED "windows_build;windows_prefix"
                RESOURCE_LOCK windows_prefix
                SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\];\\[==========\\] 0 tests"
                TIMEOUT 300)
        endforeach()
    endforeach()
endfunction()

tlr_windows_test_cases(runner_win32_tests "${PROJECT_SOURCE_DIR}/runner/tests/win32")
tlr_windows_test_cases(tellaro_controller_win32_tests "${PROJECT_SOURCE_DIR}/tellaro_controller/tests/win32")
tlr_windows_test_cases(tlr_pos_offline_win32_tests "${PROJECT_SOURCE_DIR}/tlr_pos_offline/tests/win32")
