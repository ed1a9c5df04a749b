# Shared build settings for every target of the project.

set(TLR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
# Checks of the undefined-behaviour sanitizer left out of the build. The CI preset leaves out "alignment" and
# "null": their static data is three fifths of every sanitized object (the test and benchmark programs each link the
# whole application), x86 tolerates misaligned reads, and AddressSanitizer already stops on a null dereference.
set(TLR_SANITIZE_SKIP "" CACHE STRING "Undefined-behaviour checks left out, comma separated (empty: none)")
if(TLR_SANITIZE_SKIP)
    list(APPEND TLR_SANITIZER_FLAGS -fno-sanitize=${TLR_SANITIZE_SKIP})
endif()

function(tlr_apply_defaults target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF AUTOMOC ON)
    target_compile_definitions(${target} PUBLIC QT_NO_KEYWORDS)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
        -Werror=switch -Werror=return-type)
    if(TLR_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    if(TLR_SANITIZE)
        target_compile_options(${target} PRIVATE ${TLR_SANITIZER_FLAGS})
        target_link_options(${target} PRIVATE ${TLR_SANITIZER_FLAGS})
    endif()
endfunction()

# tlr_add_library(name [SHARED] DEPENDS <public libs> [PRIVATE_DEPENDS <libs>])
# Sources are every .cpp under src/; public headers live in include/<name>/.
function(tlr_add_library name)
    cmake_parse_arguments(ARG "SHARED" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/include/*.h"
                                                "${CMAKE_CURRENT_SOURCE_DIR}/src/*.h")
    if(ARG_SHARED)
        add_library(${name} SHARED ${sources} ${headers})
    else()
        add_library(${name} STATIC ${sources} ${headers})
        set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif()
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
    tlr_apply_defaults(${name})
    set_property(GLOBAL APPEND PROPERTY TLR_LIBRARIES ${name})
endfunction()

# tlr_add_test_executable(name [GUI] [SOURCES files...] LIBRARIES libs...)
# Without SOURCES, every .cpp of the current folder is used. GUI tests run on the offscreen platform.
# A suite named "...Child" runs only inside a child process that another test of the program starts (with
# its own screen or environment): it is not a test of its own, so CTest does not list it (as a skipped one).
function(tlr_add_test_executable name)
    cmake_parse_arguments(ARG "GUI" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
    if(NOT ARG_SOURCES)
        file(GLOB ARG_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    endif()
    add_executable(${name} ${ARG_SOURCES})
    if(ARG_GUI)
        target_link_libraries(${name} PRIVATE test_support_gui_main)
        set(label gui)
    else()
        target_link_libraries(${name} PRIVATE test_support_core_main)
        set(label core)
    endif()
    target_link_libraries(${name} PRIVATE test_support ${ARG_LIBRARIES} GTest::gtest GTest::gmock)
    tlr_apply_defaults(${name})
    include(GoogleTest)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        NO_PRETTY_VALUES
        DISCOVERY_TIMEOUT 60
        TEST_FILTER "-*Child.*"
        PROPERTIES LABELS ${label}
                   ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    # Further labels are set by a script CTest reads after the discovered tests: a list given through the
    # discovery's PROPERTIES is flattened, its second label read as the name of a property.
    if(ARG_LABELS)
        set(labels ${label} ${ARG_LABELS})
        set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
        file(WRITE "${script}" "if(DEFINED ${name}_TESTS)\n"
                               "    set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
                               "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
    endif()
endfunction()

# Collects every target a target links, directly or not.
function(_tlr_collect_links target out)
    set(seen "${${out}}")
    get_target_property(libs ${target} LINK_LIBRARIES)
    get_target_property(ilibs ${target} INTERFACE_LINK_LIBRARIES)
    foreach(lib IN LISTS libs ilibs)
        if(lib MATCHES "^\\$<" OR NOT lib OR lib MATCHES "-NOTFOUND$")
            continue()
        endif()
        if(lib IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${lib})
        if(TARGET ${lib})
            get_target_property(aliased ${lib} ALIASED_TARGET)
            if(aliased)
                list(APPEND seen ${aliased})
                _tlr_collect_links(${aliased} seen)
            else()
                _tlr_collect_links(${lib} seen)
            endif()
        endif()
    endforeach()
    set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# The layers: the core libraries, the controller and the marketplace workspace stay free of widgets; nothing
# below the workspace links it, and the workspace never links the app; the two lowest libraries use nothing
# above QtCore.
function(tlr_check_layering)
    get_property(libs GLOBAL PROPERTY TLR_LIBRARIES)
    foreach(lib IN LISTS libs)
        set(links "")
        _tlr_collect_links(${lib} links)
        if(lib MATCHES "^tlr_" OR lib STREQUAL "tellaro_controller")
            foreach(forbidden IN ITEMS Qt6::Widgets Qt::Widgets Qt6Widgets)
                if(forbidden IN_LIST links)
                    message(FATAL_ERROR "Layering: ${lib} must not link Qt Widgets")
                endif()
            endforeach()
        endif()
        if(lib STREQUAL "tlr_workspace" AND "tellaro_app" IN_LIST links)
            message(FATAL_ERROR "Layering: tlr_workspace must not link tellaro_app")
        endif()
        if((lib MATCHES "^tlr_" AND NOT lib STREQUAL "tlr_workspace") OR lib STREQUAL "tellaro_controller")
            if("tlr_workspace" IN_LIST links)
                message(FATAL_ERROR "Layering: ${lib} must not link tlr_workspace, which sits above it")
            endif()
        endif()
        if(lib STREQUAL "tlr_domain" OR lib STREQUAL "tlr_contracts")
            foreach(l IN LISTS links)
                if(l MATCHES "^Qt6?::(Gui|Widgets|Network|Sql|PrintSupport|Svg|Multimedia|WebEngine|Pdf|OpenGL)")
                    message(FATAL_ERROR "Layering: ${lib} may use QtCore only, found ${l}")
                endif()
            endforeach()
        endif()
    endforeach()
endfunction()
