# Read by ctest: one entry per journey of desktop_tests, each on a desktop of its own, from the executable's own
# list, so a journey added later gets its entry without an edit here. A journey that skips reads Skipped. One
# journey at a time, as in one process before: real input events on a loaded machine lose the focus race. They
# start first, the sweeps before the rest: that one line of journeys is the suite's longest, and on a fresh build
# (no record of test times) it would otherwise begin last and end the run alone.
# Set by the including file: cmake, exe, desktop (on-a-desktop.sh), list (where the list is kept between runs).
if(NOT EXISTS "${exe}")
  add_test(desktop_tests_NOT_BUILT "${exe}")
  return()
endif()
if(NOT EXISTS "${list}" OR "${exe}" IS_NEWER_THAN "${list}")
  # The listing needs no display; its status is not looked at (a sanitizer's report at exit), its lines are.
  execute_process(COMMAND "${cmake}" -E env QT_QPA_PLATFORM=offscreen "${exe}" --gtest_list_tests
                  OUTPUT_VARIABLE listed ERROR_QUIET TIMEOUT 60)
  file(WRITE "${list}" "${listed}")
endif()
file(STRINGS "${list}" lines)
set(count 0)
foreach(line IN LISTS lines)
  # "Suite." then "  Name", either with a "  # GetParam() = ..." note.
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)$" AND DEFINED suite)
    set(test "${suite}.${CMAKE_MATCH_1}")
    # Entry name -> the desktop's flags. The tray item's journeys also run under a status-notifier host
    # (lxqt-panel over a session bus of the display's own), and its mark on light and dark panels of both hosts.
    set(entries "${test}")
    set(flags_${test} "")
    if(suite MATCHES "DesktopWithoutAWindowManager")
      set(flags_${test} --without-window-manager)
    elseif(suite MATCHES "DesktopAccessibility")
      # What a screen reader is given, over the accessibility bus of that display.
      set(flags_${test} --with-accessibility-bus)
    elseif(suite STREQUAL "DesktopTrayTest" AND test MATCHES "TheMarkReadsOnThePanel")
      set(entries "")
      foreach(host xembed status-notifier)
        foreach(panel light dark)
          list(APPEND entries "${host}-${panel}.${test}")
          set(flags_${host}-${panel}.${test} --panel=${panel})
          if(host STREQUAL "status-notifier")
            list(APPEND flags_${host}-${panel}.${test} --status-notifier)
          endif()
        endforeach()
      endforeach()
    elseif(suite STREQUAL "DesktopTrayTest")
      list(APPEND entries "status-notifier.${test}")
      set(flags_status-notifier.${test} --status-notifier)
    elseif(test STREQUAL "DesktopJourneyTest.TheWindowComesBackAtTheSizeItWasLeft")
      # Also under a window manager that restores a window by deleting its state rather than emptying it.
      list(APPEND entries "fluxbox.${test}")
      set(flags_fluxbox.${test} --window-manager=fluxbox)
    endif()
    # A sweep goes through every screen in each of its states, so it grows with them.
    set(timeout 120)
    set(cost 200)
    if(suite STREQUAL "DesktopSweepTest")
      set(timeout 300)
      set(cost 300)
    endif()
    foreach(entry IN LISTS entries)
      add_test("desktop.${entry}" sh "${desktop}" ${flags_${entry}} "${exe}" "--gtest_filter=${test}")
      set_tests_properties("desktop.${entry}" PROPERTIES SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                                                         TIMEOUT ${timeout} LABELS desktop RESOURCE_LOCK desktop
                                                         COST ${cost})
      math(EXPR count "${count} + 1")
    endforeach()
  endif()
endforeach()
if(count EQUAL 0)
  file(REMOVE "${list}")
  add_test(desktop_tests_NOT_LISTED "${exe}" --gtest_list_tests)
endif()
