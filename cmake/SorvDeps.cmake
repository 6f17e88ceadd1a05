# Outside dependencies. Debian's gRPC, protobuf, libsafec, FFmpeg and Python
# ship pkg-config files rather than CMake packages, so everything that has one
# is taken through pkg-config and exposed as an imported target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GLOG REQUIRED IMPORTED_TARGET libglog)
pkg_check_modules(GFLAGS REQUIRED IMPORTED_TARGET gflags)
pkg_check_modules(SAFEC REQUIRED IMPORTED_TARGET libsafec)
pkg_check_modules(PYEMBED REQUIRED IMPORTED_TARGET python3-embed)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(CRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)
# The routine library runs each inference stage's OpenCV loops in a TBB
# arena of its own (platform/routine/StageThreads.h).
pkg_check_modules(TBB REQUIRED IMPORTED_TARGET tbb)
pkg_check_modules(GRPCPP IMPORTED_TARGET grpc++_unsecure)
pkg_check_modules(PROTOBUF IMPORTED_TARGET protobuf)

# Debian's OpenCV CMake package comes with the libopencv-dev meta package only;
# the component packages we install give headers and libraries.
add_library(sorv_opencv INTERFACE)
target_include_directories(sorv_opencv SYSTEM INTERFACE /usr/include/opencv4)
target_link_libraries(sorv_opencv INTERFACE opencv_dnn opencv_imgcodecs opencv_imgproc opencv_core)

# NumPy's C headers for the embedded interpreter (Debian's /usr/bin/python3).
set(SORV_PYTHON /usr/bin/python3 CACHE FILEPATH "Python interpreter whose NumPy is embedded")
execute_process(COMMAND ${SORV_PYTHON} -c "import numpy; print(numpy.get_include())"
                OUTPUT_VARIABLE SORV_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _np_rc)
if(NOT _np_rc EQUAL 0)
  message(FATAL_ERROR "NumPy is not importable from ${SORV_PYTHON}; run tools/install-deps.sh")
endif()
# The embedded interpreter is started with this installation's home and
# program (pipeline/stage), so a user's PATH cannot swap in another Python.
execute_process(COMMAND ${SORV_PYTHON} -c "import sys; print(sys.base_prefix); print('%d.%d' % sys.version_info[:2])"
                OUTPUT_VARIABLE _py_facts OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "\n" ";" _py_facts "${_py_facts}")
list(GET _py_facts 0 SORV_PYTHON_HOME)
list(GET _py_facts 1 _py_version)
if(NOT PYEMBED_VERSION MATCHES "^${_py_version}")
  message(FATAL_ERROR "${SORV_PYTHON} is Python ${_py_version}, but python3-embed is ${PYEMBED_VERSION}")
endif()

if(SORV_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(SORV_BENCH_PROGRAMS)
  find_package(benchmark REQUIRED)
endif()
