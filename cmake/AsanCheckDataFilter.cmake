# AddressSanitizer tree: every executable registers its globals through
# compat/asan_check_data_filter.c, which leaves out the undefined-behaviour
# checks' static records (a fifth to two thirds of each start otherwise).
# Executables marked QVT_UNINSTRUMENTED have no globals to register.
# Included after every target is defined.

function(qvt_collect_executables out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(found)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(uninstrumented ${target} QVT_UNINSTRUMENTED)
    if(type STREQUAL "EXECUTABLE" AND NOT uninstrumented)
      list(APPEND found ${target})
    endif()
  endforeach()
  foreach(sub IN LISTS subdirs)
    qvt_collect_executables(sub_found ${sub})
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

if(QVT_SANITIZE STREQUAL "address")
  add_library(qvt_asan_check_data_filter OBJECT ${CMAKE_SOURCE_DIR}/compat/asan_check_data_filter.c)
  # The filter itself is not instrumented: it runs before the globals it hands on are fenced.
  target_compile_options(qvt_asan_check_data_filter PRIVATE -fno-sanitize=all)
  qvt_collect_executables(qvt_executables ${CMAKE_SOURCE_DIR})
  foreach(target IN LISTS qvt_executables)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:qvt_asan_check_data_filter>)
    target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
  endforeach()
endif()
