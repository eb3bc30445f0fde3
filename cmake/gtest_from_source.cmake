# gtest_from_source.cmake - GoogleTest built as part of this build, from QVR_GTEST_SOURCE_DIR, for a
# target (a cross build) that has no GoogleTest of its own. Only the gtest libraries: no gmock, no
# install rules, nothing built unless a test links it.
if(NOT EXISTS ${QVR_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "QVR_GTEST_SOURCE_DIR=${QVR_GTEST_SOURCE_DIR} holds no GoogleTest sources")
endif()
message(STATUS "qvr: no GoogleTest for the target; building it from ${QVR_GTEST_SOURCE_DIR}")
set(BUILD_GMOCK OFF)
set(INSTALL_GTEST OFF)
set(gtest_force_shared_crt OFF)
add_subdirectory(${QVR_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main)
  # Its headers as system headers, as an installed GoogleTest's are: the tests' warnings are ours.
  get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
  set_target_properties(${lib} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
