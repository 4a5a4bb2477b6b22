# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the package's Depends from the libraries the
# program links, its Recommends from those of the window module, both from dpkg-shlibdeps
# (which leaves out of Recommends what Depends already has).
if(NOT CPACK_GENERATOR STREQUAL "DEB" OR DEFINED ORVINEX_PACKAGE_DEPENDS_DONE)
  return()
endif()
set(ORVINEX_PACKAGE_DEPENDS_DONE ON)
find_program(ORVINEX_SHLIBDEPS dpkg-shlibdeps REQUIRED)
# dpkg-shlibdeps reads debian/control from its working folder: a stand-in one, in a
# temporary folder of its own (cpack gives no build folder at this point).
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed OR NOT IS_DIRECTORY "${work}")
  message(FATAL_ERROR "cannot make a temporary folder for dpkg-shlibdeps")
endif()
file(MAKE_DIRECTORY "${work}/debian")
file(WRITE "${work}/debian/control" "Source: orvinex\n\nPackage: orvinex\nArchitecture: any\n")
set(args -O -dDepends "-e${ORVINEX_PACKAGE_PROGRAM}")
if(ORVINEX_PACKAGE_MODULE)
  list(APPEND args -dRecommends "-e${ORVINEX_PACKAGE_MODULE}")
endif()
execute_process(COMMAND ${ORVINEX_SHLIBDEPS} ${args}
  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE found ERROR_VARIABLE problems RESULT_VARIABLE failed)
file(REMOVE_RECURSE "${work}")
if(failed)
  message(FATAL_ERROR "dpkg-shlibdeps failed: ${problems}")
endif()
string(REGEX MATCH "shlibs:Depends=([^\n]*)" _ "${found}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "dpkg-shlibdeps found no libraries for ${ORVINEX_PACKAGE_PROGRAM}: ${found}")
endif()
# libcurl is opened by name ("libcurl.so.4") at the first HTTP request, so no tool sees it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, libcurl4")
string(REGEX MATCH "shlibs:Recommends=([^\n]*)" _ "${found}")
# The Chinese font the cards are drawn with (found through fontconfig; text replies without it).
if(CMAKE_MATCH_1)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${CMAKE_MATCH_1}, fonts-wqy-microhei")
else()
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-microhei")
endif()
