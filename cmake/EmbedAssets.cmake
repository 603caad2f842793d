# vorblin_embed_assets(OUTPUT <generated.cpp> NAMESPACE <c++ namespace> SCRIPT <file> FILES <file>...)
#
# Generates <generated.cpp> in the build tree, defining in <namespace>
#   std::span<const vorblin::shell::Asset> assets();  // one entry per file, key "/<file name>"
#   std::string_view script_hash();                    // "'sha256-…'" of SCRIPT, which is one of FILES
# Each file is a dependency of the generated source, so editing a page file embeds it again.
# The tool itself is the target vorblin_embed_assets of tools/embed-assets. A file that does not exist is a
# configure error, not a build that stops later at a missing dependency.
include_guard(GLOBAL)

function(vorblin_embed_assets)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;NAMESPACE;SCRIPT" "FILES")
  if(NOT ARG_OUTPUT OR NOT ARG_NAMESPACE OR NOT ARG_SCRIPT OR NOT ARG_FILES)
    message(FATAL_ERROR "vorblin_embed_assets needs OUTPUT, NAMESPACE, SCRIPT and FILES")
  endif()
  if(NOT ARG_SCRIPT IN_LIST ARG_FILES)
    message(FATAL_ERROR "vorblin_embed_assets: SCRIPT ${ARG_SCRIPT} is not one of FILES")
  endif()
  foreach(_file ${ARG_FILES})
    if(NOT EXISTS ${_file})
      message(FATAL_ERROR "${_file} is missing: the checkout is incomplete, ${ARG_OUTPUT} embeds it")
    endif()
  endforeach()
  get_filename_component(_script_name ${ARG_SCRIPT} NAME)
  get_filename_component(_output ${ARG_OUTPUT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})
  add_custom_command(
    OUTPUT ${_output}
    COMMAND vorblin_embed_assets ${_output} ${ARG_NAMESPACE} /${_script_name} ${ARG_FILES}
    DEPENDS vorblin_embed_assets ${ARG_FILES}
    COMMENT "Embedding page files into ${ARG_OUTPUT}"
    VERBATIM)
endfunction()
