# The patch library resource: type 20530, name 19274, language 1033, holding the library's
# length (4 bytes, little-endian) and then the library file. It is rebuilt whenever the library
# is, so an executable always carries the library that the same build produced.
include_guard(GLOBAL)

# tilv2_library_resource(OUT_VAR NAME LIBRARY_TARGET): makes the resource script that carries
# LIBRARY_TARGET's DLL and stores its path in OUT_VAR; add it to the sources of a target of the
# calling directory.
function(tilv2_library_resource out_var name library_target)
  set(here ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(blob ${CMAKE_CURRENT_BINARY_DIR}/${name}/patch_library.bin)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}/patch_library.rc)
  add_custom_command(OUTPUT ${blob}
    COMMAND sh ${here}/write_library_resource.sh
            $<TARGET_FILE:${library_target}> ${blob}
    DEPENDS ${library_target} ${here}/write_library_resource.sh
    COMMENT "Packing ${library_target} as the patch library resource of ${name}"
    VERBATIM)
  set(TILV2_LIBRARY_BLOB ${blob})
  configure_file(${here}/patch_library.rc.in ${script} @ONLY)
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS ${blob})
  set(${out_var} ${script} PARENT_SCOPE)
endfunction()
