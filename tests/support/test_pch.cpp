// The source of sorv_test_pch, which exists for its precompiled header.
