# The libraries the program and its logging library build on, from the system's packages, and asio
# as an interface target with the definitions every file that includes it must share. Included by
# the main build and by the fuzz build.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# asio decides between aligned_alloc and operator new for its recycled handler memory from a
# libstdc++ macro (_GLIBCXX_HAVE_ALIGNED_ALLOC) that is only defined once some standard header has
# been included, so files that include asio first and files that do not would allocate with one
# call and free with the other. One fixed choice for every file removes that mismatch.
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(asio INTERFACE Threads::Threads)
