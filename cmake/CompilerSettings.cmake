# Compiler flags shared by every target of the project.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# Assertions are part of the system's behaviour (their messages go into crash
# reports), so no build type may switch them off.
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
  foreach(lang C CXX)
    string(REPLACE "-DNDEBUG" "" CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
  endforeach()
endforeach()

# __FILE__ relative to the source root ("src/agent/..."): log lines show
# shortened source paths from it. ccache with a base_dir above the tree
# hands the compiler the source's path relative to the build tree, which
# the second mapping strips the same way.
file(RELATIVE_PATH CORVANE_SOURCE_FROM_BUILD "${CMAKE_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
string(REGEX REPLACE "/$" "" CORVANE_SOURCE_FROM_BUILD "${CORVANE_SOURCE_FROM_BUILD}")
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(CORVANE_SOURCE_FROM_BUILD AND NOT IS_ABSOLUTE "${CORVANE_SOURCE_FROM_BUILD}")
  add_compile_options(-fmacro-prefix-map=${CORVANE_SOURCE_FROM_BUILD}/=)
endif()

# Warnings for our own code only; third-party sources compiled into the build
# opt out with corvane_no_warnings().
set(CORVANE_WARNING_FLAGS -Wall -Wextra)

if(CORVANE_SANITIZE AND CORVANE_TSAN)
  message(FATAL_ERROR "CORVANE_SANITIZE and CORVANE_TSAN cannot be combined")
endif()
if(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

function(corvane_warnings target)
  target_compile_options(${target} PRIVATE ${CORVANE_WARNING_FLAGS})
endfunction()

function(corvane_no_warnings target)
  target_compile_options(${target} PRIVATE -w)
endfunction()
