# The Node.js and npm that the page's build and its tests run: those scripts/setup brought into
# the clone's .tools/node where the machine had no fitting Node.js, else those on PATH. Included
# before any find_program of KESA_NODE or KESA_NPM, which then keep what is set here.
set(kesa_own_node_bin ${PROJECT_SOURCE_DIR}/.tools/node/bin)
if(EXISTS ${kesa_own_node_bin}/node AND EXISTS ${kesa_own_node_bin}/npm)
  set(KESA_NODE ${kesa_own_node_bin}/node CACHE FILEPATH "Node.js for the page's build and tests" FORCE)
  set(KESA_NPM ${kesa_own_node_bin}/npm CACHE FILEPATH "npm for the page's build and tests" FORCE)
else()
  # A build folder configured while the clone had its own looks on PATH again once it is gone.
  foreach(var KESA_NODE KESA_NPM)
    string(FIND "${${var}}" "${kesa_own_node_bin}/" at)
    if(at EQUAL 0)
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
