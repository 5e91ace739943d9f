# Read by ctest after the test programs' own lists: every test that
# gtest_discover_tests found runs with the outside-host settings empty, so
# that no test resolves the maker's host names or sends a usage report.
get_cmake_property(corvalde_variables VARIABLES)
foreach(corvalde_variable ${corvalde_variables})
  if(corvalde_variable MATCHES "_TESTS$")
    foreach(corvalde_test ${${corvalde_variable}})
      set_tests_properties(${corvalde_test} PROPERTIES ENVIRONMENT "CORVALDE_REGION_HOSTS=;CORVALDE_STATS_ENDPOINT=")
    endforeach()
  endif()
endforeach()
