# Debian source packages, fetched at configure time for the third-party code that no binary
# package serves for the target (scripts/fetch-debian-source.sh; deb-src entries and dpkg-dev
# are set up by scripts/bootstrap.sh). Nothing fetched is committed.
include_guard(GLOBAL)

# tilv2_debian_source(OUT_VAR PACKAGE EXPECTED_FILE): unpacks PACKAGE under
# build/<tree>/_deps/debian-src (once; later configures reuse it) and stores its directory in
# OUT_VAR. Configuring fails when the fetch fails or the source lacks EXPECTED_FILE, a path
# relative to the source directory.
function(tilv2_debian_source out_var package expected_file)
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/fetch-debian-source.sh ${package}
            ${CMAKE_BINARY_DIR}/_deps/debian-src
    OUTPUT_VARIABLE source_dir
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE fetch_result)
  if(NOT fetch_result EQUAL 0 OR NOT EXISTS ${source_dir}/${expected_file})
    message(FATAL_ERROR "could not fetch Debian's ${package} source package (deb-src entries "
                        "and dpkg-dev are set up by scripts/bootstrap.sh)")
  endif()
  set(${out_var} ${source_dir} PARENT_SCOPE)
endfunction()
