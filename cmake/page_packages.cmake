# kesa_check_page_packages(<frontend dir>): with the page build on, its npm packages must be
# installed; configuring without them would quietly embed the stand-in page instead.
function(kesa_check_page_packages frontend_dir)
  if(EXISTS "${frontend_dir}/package.json" AND NOT EXISTS "${frontend_dir}/node_modules")
    message(FATAL_ERROR
      "The page's npm packages are not installed (${frontend_dir}/node_modules is missing): "
      "run scripts/setup, or configure with -DKESA_BUILD_PAGE=OFF to embed the stand-in page.")
  endif()
endfunction()
