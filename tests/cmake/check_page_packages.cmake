# cmake -DFRONTEND=<dir> -P check_page_packages.cmake: runs the configuration's check of the
# page's npm packages on one folder.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/page_packages.cmake)
kesa_check_page_packages("${FRONTEND}")
message(STATUS "page packages present")
