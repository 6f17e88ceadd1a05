# Environment of test programs that embed Python: the leak checker needs full
# stacks to tell the objects Python and NumPy keep from their imports
# (lsan.supp) from real leaks; SORV_PYHOOKS is the folder of the test hooks.
set(SORV_PYTHON_TEST_ENV
    SORV_PYHOOKS=${CMAKE_CURRENT_LIST_DIR}
    ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=0:abort_on_error=0:fast_unwind_on_malloc=0
    LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp)
