# The layering check. Every library that owns a folder of the tree registers
# it with corvaline_layer(); corvaline_layering_check() then writes, for each
# such folder, the folders it may include (its own and those of the
# libraries it links, directly or through others) and whether it may use Qt,
# and adds a build step and a test that run cmake/CheckLayering.cmake over
# the sources. A file that includes a folder its library does not link fails
# the build, whether or not the linker would have noticed.

function(corvaline_layer target dir)
  set_property(GLOBAL APPEND PROPERTY CORVALINE_LAYERS "${target}=${dir}")
endfunction()

# Folders of the registered libraries that `target` reaches through its link
# lists, and whether Qt is among them.
function(_corvaline_reach target out_dirs out_qt)
  get_property(layers GLOBAL PROPERTY CORVALINE_LAYERS)
  set(seen "")
  set(dirs "")
  set(qt FALSE)
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" t "${t}")
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^Qt6::")
      set(qt TRUE)
    endif()
    foreach(entry ${layers})
      if(entry MATCHES "^${t}=(.*)$")
        list(APPEND dirs ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(TARGET ${t})
      get_target_property(imported ${t} IMPORTED)
      if(NOT imported)
        get_target_property(type ${t} TYPE)
        set(libs "")
        if(NOT type STREQUAL "INTERFACE_LIBRARY")
          get_target_property(direct ${t} LINK_LIBRARIES)
          if(direct)
            list(APPEND libs ${direct})
          endif()
        endif()
        get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
        if(iface)
          list(APPEND libs ${iface})
        endif()
        list(APPEND todo ${libs})
      endif()
    endif()
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  set(${out_dirs} ${dirs} PARENT_SCOPE)
  set(${out_qt} ${qt} PARENT_SCOPE)
endfunction()

function(corvaline_layering_check)
  get_property(layers GLOBAL PROPERTY CORVALINE_LAYERS)
  set(table "")
  foreach(entry ${layers})
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${entry}")
    set(target ${CMAKE_MATCH_1})
    set(dir ${CMAKE_MATCH_2})
    _corvaline_reach(${target} dirs qt)
    list(JOIN dirs "," allowed)
    string(APPEND table "${dir}|${allowed}|${qt}\n")
  endforeach()
  set(table_file ${CMAKE_BINARY_DIR}/layering.txt)
  file(WRITE ${table_file} "${table}")
  set(check ${CMAKE_COMMAND} -DTABLE=${table_file} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
      -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayering.cmake)
  add_custom_target(layering ALL COMMAND ${check} COMMENT "Checking which folders include which"
                    VERBATIM)
  if(CORVALINE_TESTS)
    add_test(NAME Layering.EveryIncludeFollowsTheLinkLists COMMAND ${check})
    set_tests_properties(Layering.EveryIncludeFollowsTheLinkLists PROPERTIES LABELS unit)
    # The check itself, on a small tree where a lower folder includes a
    # higher one and a folder without Qt includes Qt: it must refuse both.
    set(fixture ${CMAKE_SOURCE_DIR}/tests/fixtures/layering)
    add_test(NAME Layering.RefusesAnUpwardIncludeAndQtBelowTheWindow
             COMMAND ${CMAKE_COMMAND} -DTABLE=${fixture}/layering.txt -DSOURCE_DIR=${fixture}
                     -DEXPECT=${fixture}/expected.txt -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayering.cmake)
    set_tests_properties(Layering.RefusesAnUpwardIncludeAndQtBelowTheWindow PROPERTIES LABELS unit)
  endif()
endfunction()
