# libsorv_dm_movi borrows the process's inference core from the routine
# library. It names that library as a dependency, so a process that has it
# shares its one copy, and one that has not gets it loaded instead of
# failing on an unresolved symbol.
add_library(sorv_dm_movi_obj OBJECT ${CMAKE_CURRENT_LIST_DIR}/dm_movi.cpp)
target_include_directories(sorv_dm_movi_obj PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(sorv_dm_movi_obj PUBLIC wexl sorv_routine PkgConfig::SAFEC)
sorv_dm_plugin(movi sorv_dm_movi_obj sorv_routine PkgConfig::SAFEC)
add_dependencies(sorv_rm sorv_dm_movi)
