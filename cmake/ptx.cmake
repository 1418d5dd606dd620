# The PTX interpreter of tools/ptx/ and what it runs.
#
# CUDA build: the PTX of the device code for the lowest and the highest
# virtual architecture the build embeds, from the same sources, definitions
# and flags as the build itself; build-cuda/ptx/compute_<N>.txt lists the
# PTX files of architecture N, one a line.
#
# CPU-device build: ptx_reference (the CPU device's run of the sieve kernels
# and the probe, for bit-for-bit comparison) and, with
# -DKORVEX_PTX_BUILD=<the CUDA build's folder>, the tests labelled `ptx`: the
# sample of every kernel on both architectures in shards, and the mutation
# check. The interpreter's own semantics test needs no CUDA build.
set(KORVEX_PTX_ARCHS 75 120)
set(KORVEX_PTX_SHARDS 6)

if(KORVEX_CUDA)
  set(korvex_ptx_sources)
  foreach(lib korvex_runtime korvex_kernels korvex_sieve)
    get_target_property(srcs ${lib} SOURCES)
    foreach(src IN LISTS srcs)
      get_source_file_property(lang ${src} LANGUAGE)
      if(lang STREQUAL "CUDA")
        list(APPEND korvex_ptx_sources ${src})
      endif()
    endforeach()
  endforeach()
  add_custom_target(korvex_ptx ALL)
  foreach(arch IN LISTS KORVEX_PTX_ARCHS)
    add_library(korvex_ptx_${arch} OBJECT ${korvex_ptx_sources})
    set_target_properties(korvex_ptx_${arch} PROPERTIES CUDA_PTX_COMPILATION ON
                                                        CUDA_ARCHITECTURES ${arch}-virtual)
    target_link_libraries(korvex_ptx_${arch} PRIVATE korvex_core korvex_runtime)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/ptx/compute_${arch}.txt
         CONTENT "$<JOIN:$<TARGET_OBJECTS:korvex_ptx_${arch}>,\n>\n")
    add_dependencies(korvex_ptx korvex_ptx_${arch})
  endforeach()
elseif(KORVEX_TESTS)
  add_executable(ptx_reference ${CMAKE_SOURCE_DIR}/tools/ptx/ptx_reference.cpp)
  target_link_libraries(ptx_reference PRIVATE korvex_engine korvex_sieve korvex_runtime)
  set(KORVEX_PTX_BUILD "" CACHE PATH "CUDA build whose PTX the tests labelled ptx execute")
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_FOUND)
    # the interpreter's own semantics, on small PTX kernels; needs no CUDA build
    add_test(NAME ptx_interpreter_semantics
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ptx/test_ptx.py)
    set_tests_properties(ptx_interpreter_semantics PROPERTIES LABELS ptx)
  endif()
  if(KORVEX_PTX_BUILD AND Python3_FOUND)
    set(ptx_lists)
    foreach(arch IN LISTS KORVEX_PTX_ARCHS)
      list(APPEND ptx_lists --ptx ${KORVEX_PTX_BUILD}/ptx/compute_${arch}.txt)
    endforeach()
    math(EXPR last "${KORVEX_PTX_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ptx_sample_${i}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ptx/run.py ${ptx_lists}
                       --reference $<TARGET_FILE:ptx_reference> --set sample
                       --shard ${i}/${KORVEX_PTX_SHARDS})
      set_tests_properties(ptx_sample_${i} PROPERTIES LABELS ptx TIMEOUT 900)
    endforeach()
    add_test(NAME ptx_mutation
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/ptx/mutation.py ${ptx_lists}
                     --reference $<TARGET_FILE:ptx_reference>)
    # the longest test first, beside the shards
    set_tests_properties(ptx_mutation PROPERTIES LABELS ptx TIMEOUT 900 COST 1000)
  endif()
endif()
