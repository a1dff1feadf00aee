# zolvet_embed_assets(<out-var> <root>)
# Compiles every file of <root> (the web interface's build folder) into a
# C++ source holding the read-only asset table: one Brotli stream per file,
# keyed "/<relative path>", behind a perfect-hash map. CMake build folders
# that live inside <root> (build/release, build/asan, build/dev, ...) are
# recognised by their CMakeCache.txt or CMakeFiles and left out.
function(zolvet_embed_assets out_var root)
  file(GLOB top LIST_DIRECTORIES true CONFIGURE_DEPENDS "${root}/*")
  set(files "")
  foreach(entry IN LISTS top)
    if(IS_DIRECTORY "${entry}")
      if(EXISTS "${entry}/CMakeCache.txt" OR EXISTS "${entry}/CMakeFiles")
        continue()
      endif()
      cmake_path(IS_PREFIX entry "${CMAKE_BINARY_DIR}" NORMALIZE inside)
      if(inside)
        continue()
      endif()
      file(GLOB_RECURSE below LIST_DIRECTORIES false CONFIGURE_DEPENDS "${entry}/*")
      list(APPEND files ${below})
    else()
      list(APPEND files "${entry}")
    endif()
  endforeach()
  list(SORT files)

  set(manifest "${CMAKE_CURRENT_BINARY_DIR}/asset_manifest.txt")
  set(listing "")
  foreach(f IN LISTS files)
    file(RELATIVE_PATH rel "${root}" "${f}")
    string(APPEND listing "${rel}\n")
  endforeach()
  file(WRITE "${manifest}.tmp" "${listing}")
  file(COPY_FILE "${manifest}.tmp" "${manifest}" ONLY_IF_DIFFERENT)
  file(REMOVE "${manifest}.tmp")

  set(out "${CMAKE_CURRENT_BINARY_DIR}/asset_table.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND zolvet-asset-compiler assets "${root}" "${manifest}" "${out}"
    DEPENDS zolvet-asset-compiler "${manifest}" ${files}
    COMMENT "Compressing the interface's files into the asset table"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# A build folder inside the source tree ignores itself, whatever its name.
cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${CMAKE_BINARY_DIR}" NORMALIZE zolvet_binary_in_source)
if(zolvet_binary_in_source AND NOT CMAKE_BINARY_DIR STREQUAL CMAKE_SOURCE_DIR)
  file(WRITE "${CMAKE_BINARY_DIR}/.gitignore" "*\n")
endif()
