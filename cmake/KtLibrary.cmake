# Helpers that make the link graph the architecture.
#
# kt_library declares one static library per leaf folder with a layer number;
# it refuses a dependency on a library of a higher layer. Libraries of the
# project go into every program, test and fuzz target whole-archive (each
# once, with everything it depends on), because class files register their
# classes at their end and a plain static link would drop those objects.

set_property(GLOBAL PROPERTY KT_LIBRARIES "")

# The project's libraries among the given ones and everything they depend on,
# each once.
function(_kt_closure out)
    set(result "")
    set(pending ${ARGN})
    while(pending)
        list(POP_FRONT pending item)
        get_property(layer GLOBAL PROPERTY KT_LAYER_${item})
        if("${layer}" STREQUAL "" OR item IN_LIST result)
            continue()
        endif()
        list(APPEND result ${item})
        get_property(deps GLOBAL PROPERTY KT_DEPS_${item})
        list(APPEND pending ${deps})
    endwhile()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Links target against the given libraries; the project's libraries and all
# they depend on go in once, whole-archive, so no registration is dropped.
function(_kt_link_whole target)
    _kt_closure(closure ${ARGN})
    set(files "")
    foreach(library IN LISTS closure)
        list(APPEND files "$<TARGET_FILE:${library}>")
        add_dependencies(${target} ${library})
    endforeach()
    if(files)
        target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${files} "-Wl,--no-whole-archive")
    endif()
    target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

function(_kt_check_layers name layer)
    foreach(dependency IN LISTS ARGN)
        get_property(dependency_layer GLOBAL PROPERTY KT_LAYER_${dependency})
        if("${dependency_layer}" STREQUAL "")
            continue()
        endif()
        if(dependency_layer GREATER layer)
            message(FATAL_ERROR "${name} (layer ${layer}) may not depend on ${dependency} (layer ${dependency_layer}), a higher layer")
        endif()
    endforeach()
endfunction()

# kt_library(NAME name LAYER n [SOURCE_DIRS dir...] [PUBLIC deps...] [PRIVATE deps...])
# Sources are the .cpp and .c files directly in each source folder (default: the
# current folder).
function(kt_library)
    cmake_parse_arguments(KT "" "NAME;LAYER" "SOURCE_DIRS;PUBLIC;PRIVATE" ${ARGN})
    if(NOT KT_SOURCE_DIRS)
        set(KT_SOURCE_DIRS ".")
    endif()
    set(sources "")
    foreach(dir IN LISTS KT_SOURCE_DIRS)
        file(GLOB dir_sources CONFIGURE_DEPENDS
            "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c")
        list(APPEND sources ${dir_sources})
    endforeach()
    _kt_check_layers(${KT_NAME} ${KT_LAYER} ${KT_PUBLIC} ${KT_PRIVATE})
    add_library(${KT_NAME} STATIC ${sources})
    target_include_directories(${KT_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${KT_NAME} PUBLIC ${KT_PUBLIC} PRIVATE ${KT_PRIVATE})
    set_property(GLOBAL PROPERTY KT_LAYER_${KT_NAME} ${KT_LAYER})
    set_property(GLOBAL PROPERTY KT_DEPS_${KT_NAME} ${KT_PUBLIC} ${KT_PRIVATE})
    set_property(GLOBAL APPEND PROPERTY KT_LIBRARIES ${KT_NAME})
endfunction()

# kt_test(NAME binary LIBRARIES libs... [DEPS other...]) builds the GoogleTest
# binary of a library from the *Test.cpp files of the current folder, with the
# shared test main, and registers its tests with CTest.
function(kt_test)
    cmake_parse_arguments(KT "" "NAME" "LIBRARIES;DEPS" ${ARGN})
    if(NOT KT_TESTS OR KT_FUZZ)
        return()
    endif()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    add_executable(${KT_NAME} ${sources})
    _kt_link_whole(${KT_NAME} ${KT_LIBRARIES} testing_main)
    target_link_libraries(${KT_NAME} PRIVATE ${KT_DEPS} GTest::gtest GTest::gmock)
    # Disabled tests are helpers that a test runs in a child process (a peer),
    # not tests of their own.
    gtest_discover_tests(${KT_NAME} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*.DISABLED_*" PROPERTIES TIMEOUT 300
        LABELS ${KT_NAME})
endfunction()

# kt_program(NAME name SOURCES files... LIBRARIES libs...) builds one of the
# programs; programs never link the test support.
function(kt_program)
    cmake_parse_arguments(KT "" "NAME" "SOURCES;LIBRARIES" ${ARGN})
    foreach(library IN LISTS KT_LIBRARIES)
        if(library MATCHES "^testing")
            message(FATAL_ERROR "program ${KT_NAME} may not link the test support ${library}")
        endif()
    endforeach()
    add_executable(${KT_NAME} ${KT_SOURCES})
    _kt_link_whole(${KT_NAME} ${KT_LIBRARIES})
    # The program's own symbols name the frames of a crash report.
    target_link_options(${KT_NAME} PRIVATE -rdynamic)
endfunction()
