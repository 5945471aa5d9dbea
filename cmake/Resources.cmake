# Embeds resources/ into executables as a tar blob.
#
# At build time cmake/EmbedResources.cmake packs resources/ into a tar (sorted
# members, fixed times) and writes a small C file that pulls the tar in with
# `.incbin`, between the symbols qvt_resources_start and qvt_resources_end
# (read by src/core/config/resources.cpp). The C file carries the tar's hash,
# also as the symbol qvt_resources_hash (the name of the unpacked folder), so it
# changes whenever the data does (ccache and the dependency scanner see it).
#
# qvt_embed_resources(<target>) links that blob into <target>.

set(QVT_RESOURCES_DIR ${CMAKE_SOURCE_DIR}/resources)
set(QVT_RESOURCES_TAR ${CMAKE_BINARY_DIR}/qvt_resources/resources.tar)
set(QVT_RESOURCES_C ${CMAKE_BINARY_DIR}/qvt_resources/resources_blob.c)

file(GLOB_RECURSE QVT_RESOURCE_FILES CONFIGURE_DEPENDS ${QVT_RESOURCES_DIR}/*)

add_custom_command(
  OUTPUT ${QVT_RESOURCES_TAR} ${QVT_RESOURCES_C}
  COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${QVT_RESOURCES_DIR} -DTAR=${QVT_RESOURCES_TAR}
          -DC_FILE=${QVT_RESOURCES_C} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
  DEPENDS ${QVT_RESOURCE_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
  COMMENT "Packing resources/ into the executables"
  VERBATIM)

add_library(qvt_resources_blob OBJECT ${QVT_RESOURCES_C})

function(qvt_embed_resources target)
  target_link_libraries(${target} PRIVATE qvt_resources_blob)
endfunction()
