# Unity builds: a target's C++ files compiled in batches of QVT_UNITY_BATCH_SIZE,
# each batch one unit that includes its files. The batches are written here
# rather than by CMake's own unity build because CMake's include every file by
# its absolute path: the compiler cache would then see other text in every
# checkout and share nothing between two clones. These include the files by
# their path inside the tree, found through the tree's root on the include path.
#
# A failing batch names its files in <build>/<folder>/unity/<target>_<n>.cpp;
# QVT_UNITY=OFF compiles one unit per file to tell which one breaks. Files whose
# own compile settings differ (definitions, options, include folders) and
# generated files keep a unit of their own.
option(QVT_UNITY "Compile the sources in batches (unity build)" OFF)
# Sixteen: a test batch of 16 costs ~15% less CPU than two of 8 (GoogleTest and JSON parsed once).
set(QVT_UNITY_BATCH_SIZE 16 CACHE STRING "Files per unity batch")

function(qvt_unity_batches target)
  if(NOT QVT_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(kept "")
  set(batch_files "")
  set(text "")
  set(count 0)
  set(index 0)
  foreach(src IN LISTS sources)
    if(IS_ABSOLUTE "${src}")
      set(path "${src}")
    else()
      set(path "${source_dir}/${src}")
    endif()
    set(own_settings FALSE)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES GENERATED)
      get_source_file_property(value "${path}" ${property})
      if(value)
        set(own_settings TRUE)
      endif()
    endforeach()
    string(FIND "${path}" "${CMAKE_SOURCE_DIR}/" under_root)
    if(NOT path MATCHES "\\.cpp$" OR own_settings OR NOT under_root EQUAL 0)
      list(APPEND kept "${src}")
      continue()
    endif()
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL QVT_UNITY_BATCH_SIZE)
      qvt_write_batch(${binary_dir}/unity/${target}_${index}.cpp "${text}")
      list(APPEND batch_files ${binary_dir}/unity/${target}_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    qvt_write_batch(${binary_dir}/unity/${target}_${index}.cpp "${text}")
    list(APPEND batch_files ${binary_dir}/unity/${target}_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batch_files})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# Rewrites a batch only when its list changed, so a new configure rebuilds nothing.
function(qvt_write_batch file text)
  set(text "// Unity batch: the files below compiled as one unit.\n${text}")
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()
