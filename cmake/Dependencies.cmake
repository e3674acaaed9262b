# Libraries from Debian packages (installed by scripts/install-deps.sh).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system regex date_time chrono)
find_package(jsoncpp REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)

find_path(LIBEV_INCLUDE_DIR ev.h REQUIRED)
find_library(LIBEV_LIBRARY ev REQUIRED)
add_library(corvane_libev INTERFACE)
target_include_directories(corvane_libev SYSTEM INTERFACE ${LIBEV_INCLUDE_DIR})
target_link_libraries(corvane_libev INTERFACE ${LIBEV_LIBRARY})

find_path(HTTP_PARSER_INCLUDE_DIR http_parser.h REQUIRED)
find_library(HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(corvane_http_parser INTERFACE)
target_include_directories(corvane_http_parser SYSTEM INTERFACE ${HTTP_PARSER_INCLUDE_DIR})
target_link_libraries(corvane_http_parser INTERFACE ${HTTP_PARSER_LIBRARY})

# llhttp ships as C sources (package node-llhttp); compile them into a small
# static library of our own build.
set(LLHTTP_SOURCE_DIR /usr/share/llhttp CACHE PATH "llhttp C sources")
set(LLHTTP_INCLUDE_DIR /usr/share/include/llhttp CACHE PATH "llhttp header")
add_library(corvane_llhttp STATIC
  ${LLHTTP_SOURCE_DIR}/api.c
  ${LLHTTP_SOURCE_DIR}/http.c
  ${LLHTTP_SOURCE_DIR}/llhttp.c)
target_include_directories(corvane_llhttp SYSTEM PUBLIC ${LLHTTP_INCLUDE_DIR})
corvane_no_warnings(corvane_llhttp)
