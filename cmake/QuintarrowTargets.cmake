# Shared settings for every target of the project: warnings, sanitizers, tests.

function(quintarrow_target_options target)
    target_compile_features(${target} PUBLIC cxx_std_20)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -Wconversion -Wno-sign-conversion
                                             -Wno-missing-field-initializers)
    # GCC 12 at -O3 reports overlapping copies inside std::string's own assignment of short
    # literals (GCC bug 105329); there is nothing to mend in the callers.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
        target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(QUINTARROW_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

if(QUINTARROW_SANITIZE)
    add_compile_options(-fsanitize=${QUINTARROW_SANITIZE} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${QUINTARROW_SANITIZE})
endif()

# quintarrow_library(name [FOLDER folder] SOURCES ... PUBLIC_DEPENDS ... PRIVATE_DEPENDS ...):
# one static library per src/ folder (FOLDER, by default the name). Its headers are reached as
# "folder/Header.h" only through an include root of its own, which holds nothing but a link to
# its folder, so a library sees the headers of the libraries it links and no others: an include
# that the layout forbids fails to compile.
#
# Which of the project's libraries each may link: dependencies point one way, share and receive
# never use each other, the relay service uses none of client, share and receive, and protocol
# uses nothing of ours. A library that names another outside its list stops the configuration.
set(QUINTARROW_MAY_USE_protocol "")
set(QUINTARROW_MAY_USE_platform protocol)
set(QUINTARROW_MAY_USE_client protocol)
set(QUINTARROW_MAY_USE_settings platform protocol)
set(QUINTARROW_MAY_USE_clipboard platform protocol)
set(QUINTARROW_MAY_USE_share client clipboard settings protocol platform)
set(QUINTARROW_MAY_USE_receive client clipboard settings protocol platform)
set(QUINTARROW_MAY_USE_relayserver protocol platform)
set(QUINTARROW_MAY_USE_ui_terminal share client settings protocol platform)
set(QUINTARROW_MAY_USE_ui_qt share client clipboard settings protocol platform)
set(QUINTARROW_MAY_USE_app ui_terminal ui_qt share receive relayserver settings clipboard client
                           protocol platform)

function(quintarrow_library name)
    cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;PUBLIC_DEPENDS;PRIVATE_DEPENDS" ${ARGN})
    if(NOT ARG_FOLDER)
        set(ARG_FOLDER ${name})
    endif()
    if(NOT DEFINED QUINTARROW_MAY_USE_${name})
        message(FATAL_ERROR "quintarrow_${name} has no place in the layout (cmake/QuintarrowTargets.cmake)")
    endif()
    foreach(dependency IN LISTS ARG_PUBLIC_DEPENDS ARG_PRIVATE_DEPENDS)
        if(dependency MATCHES "^quintarrow::(.+)$"
           AND NOT CMAKE_MATCH_1 IN_LIST QUINTARROW_MAY_USE_${name})
            message(FATAL_ERROR "src/${ARG_FOLDER} may not use quintarrow::${CMAKE_MATCH_1}")
        endif()
    endforeach()
    set(root "${PROJECT_BINARY_DIR}/include/${name}")
    get_filename_component(parent "${root}/${ARG_FOLDER}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}" "${root}/${ARG_FOLDER}" SYMBOLIC)

    add_library(quintarrow_${name} STATIC ${ARG_SOURCES})
    add_library(quintarrow::${name} ALIAS quintarrow_${name})
    target_include_directories(quintarrow_${name} PUBLIC "${root}")
    target_link_libraries(quintarrow_${name} PUBLIC ${ARG_PUBLIC_DEPENDS}
                                             PRIVATE ${ARG_PRIVATE_DEPENDS})
    quintarrow_target_options(quintarrow_${name})
endfunction()

# quintarrow_wayland_protocol(target xml wayland_client): the client code of the Wayland
# protocol that `xml` describes, generated with wayland-scanner into `target`, which then
# includes its header by name ("NAME-client-protocol.h"). The interface tables are C, compiled
# as the generator meant them: the calling folder enables C (enable_language may not run here).
# `wayland_client` is the imported target of libwayland-client.
function(quintarrow_wayland_protocol target xml wayland_client)
    if(NOT WAYLAND_SCANNER)
        find_package(PkgConfig REQUIRED)
        pkg_get_variable(scanner wayland-scanner wayland_scanner)
        if(NOT scanner)
            find_program(scanner wayland-scanner REQUIRED)
        endif()
        set(WAYLAND_SCANNER "${scanner}" CACHE FILEPATH "wayland-scanner")
    endif()
    get_filename_component(name "${xml}" NAME_WE)
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
    file(MAKE_DIRECTORY "${generated}")
    add_custom_command(
        OUTPUT "${generated}/${name}-client-protocol.h"
        COMMAND "${WAYLAND_SCANNER}" client-header "${xml}" "${generated}/${name}-client-protocol.h"
        DEPENDS "${xml}" VERBATIM)
    add_custom_command(
        OUTPUT "${generated}/${name}-protocol.c"
        COMMAND "${WAYLAND_SCANNER}" private-code "${xml}" "${generated}/${name}-protocol.c"
        DEPENDS "${xml}" VERBATIM)
    add_library(${target}_${name} OBJECT "${generated}/${name}-protocol.c")
    target_link_libraries(${target}_${name} PRIVATE ${wayland_client})
    target_sources(${target} PRIVATE "${generated}/${name}-client-protocol.h"
                                     $<TARGET_OBJECTS:${target}_${name}>)
    target_include_directories(${target} PRIVATE "${generated}")
    target_link_libraries(${target} PRIVATE ${wayland_client})
endfunction()

# quintarrow_test(name SOURCES ... DEPENDS ...): one GoogleTest executable, cases discovered.
function(quintarrow_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS;PROPERTIES" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock
                                          GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE
        QUINTARROW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        QUINTARROW_BINARY_DIR="${PROJECT_BINARY_DIR}")
    quintarrow_target_options(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES})
endfunction()
