# Dependencies of the stage layer inside libsorv_em: the task manager and the
# routine library (the stages drive routines and tasks), the inference-runtime
# stand-in (network descriptions of the generic stage), the embedded Python
# with NumPy (processing callbacks), the size-limited memory functions and
# OpenSSL's digests (libcrypto).
# Stand-ins are linked when their folders exist, so a partial tree still
# configures.
foreach(dep sorv_tm sorv_routine sorv_ie)
  if(TARGET ${dep})
    target_link_libraries(sorv_em PUBLIC ${dep})
  endif()
endforeach()
# The resource manager is configured after the pipeline folder; link it by
# target name, which CMake resolves at generation time.
if(EXISTS ${CMAKE_SOURCE_DIR}/dm/CMakeLists.txt)
  target_link_libraries(sorv_em PUBLIC sorv_rm)
endif()
target_link_libraries(sorv_em PUBLIC PkgConfig::PYEMBED PkgConfig::SAFEC Threads::Threads)
# Hook imports are known by the SHA-256 of their folder's files (PythonSnapshot.h).
target_link_libraries(sorv_em PRIVATE PkgConfig::CRYPTO)
target_include_directories(sorv_em PUBLIC ${SORV_NUMPY_INCLUDE})
target_compile_definitions(sorv_em PRIVATE SORV_PYTHON_PROGRAM="${SORV_PYTHON}"
                                           SORV_PYTHON_HOME="${SORV_PYTHON_HOME}")
