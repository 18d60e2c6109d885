# dz_embed_files(target function NAME=PATH ...): compiles the files into target
# as a table of web::EmbeddedFile that `function` (a qualified C++ name, e.g.
# dz::host::api_docs_files) returns. The generated source pulls each file in
# with the assembler's .incbin, so a megabyte costs no compile time, and spells
# each file's SHA-256 out in its text, so a cache that keys on the source text
# (ccache) never serves an object holding an older file. Text files that shrink
# are also stored gzip-compressed, for clients that take gzip.
function(dz_embed_files target function)
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" stem "${function}")
  set(out ${CMAKE_BINARY_DIR}/generated/${stem}.cpp)
  set(work ${CMAKE_BINARY_DIR}/generated/${stem})
  set(specs "")
  set(inputs "")
  set(byproducts "")
  foreach(spec IN LISTS ARGN)
    string(FIND "${spec}" "=" eq)
    string(SUBSTRING "${spec}" 0 ${eq} name)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${spec}" ${from} -1 path)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} NORMALIZE)
    list(APPEND specs "${name}=${path}")
    list(APPEND inputs ${path})
    list(APPEND byproducts ${work}/${name}.gz)
  endforeach()
  # "|" between entries: a CMake list would split the -D argument.
  string(REPLACE ";" "|" joined "${specs}")
  add_custom_command(
    OUTPUT ${out}
    BYPRODUCTS ${byproducts}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DWORK=${work} -DFUNCTION=${function}
            "-DFILES=${joined}" -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${inputs} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding the files of ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
