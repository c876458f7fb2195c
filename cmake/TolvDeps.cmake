# Third-party packages (Debian) and the interface targets that carry our build flags.
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
find_package(fmt REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC 1.51 CONFIG REQUIRED)
find_package(benchmark CONFIG)
find_library(ZSTD_SHARED NAMES zstd REQUIRED)
find_library(LZ4_SHARED NAMES lz4 REQUIRED)

# Compile flags for our own code. Layer libraries link only header-level dependencies
# (Boost, nlohmann, fmt, gRPC/protobuf headers); the final targets choose how the network
# and compression libraries are linked: shared for test executables, static for tolv.node.
add_library(tolv_flags INTERFACE)
target_compile_options(tolv_flags INTERFACE
  -Wall -Wextra -Werror
  -Wno-mismatched-new-delete  # false positive on Asio coroutine frames (g++ 12)
  -Wno-maybe-uninitialized    # g++ 12 false positives through std::optional/variant at -O2
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# With CCACHE_BASEDIR (scripts/build sets it, so that clones at other paths share the compiler
# cache) the compiler is handed paths relative to the build directory: map those as well.
file(RELATIVE_PATH TOLV_SOURCE_FROM_BUILD ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" TOLV_SOURCE_FROM_BUILD "${TOLV_SOURCE_FROM_BUILD}")
if(TOLV_SOURCE_FROM_BUILD)
  target_compile_options(tolv_flags INTERFACE -fmacro-prefix-map=${TOLV_SOURCE_FROM_BUILD}/=)
endif()
target_compile_definitions(tolv_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_include_directories(tolv_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tolv_flags INTERFACE Boost::headers nlohmann_json::nlohmann_json fmt::fmt
                      Threads::Threads)

# Sanitizer flags, on their own target so that the generated protobuf code (built without our
# warning flags) is instrumented too: under TSan, uninstrumented inline protobuf code crashes in
# maps, and ASan would not see that code at all.
add_library(tolv_sanitize INTERFACE)
if(TOLV_SANITIZE)
  # A report must fail the test that caused it: UBSan would otherwise print and carry on.
  target_compile_options(tolv_sanitize INTERFACE -fsanitize=${TOLV_SANITIZE}
                         -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(tolv_sanitize INTERFACE -fsanitize=${TOLV_SANITIZE}
                      -fno-sanitize-recover=all)
  if(TOLV_SANITIZE MATCHES "thread")
    # TSan does not model atomic_thread_fence, and Asio's reference counts (any_io_executor's
    # shared targets, the scheduler's work count) take their acquire ordering from one: the
    # last owner's delete was reported as racing the other owners' decrements. Without
    # std::atomic Asio counts through Boost's atomic_count, whose acq_rel decrement TSan sees.
    target_compile_definitions(tolv_sanitize INTERFACE BOOST_ASIO_DISABLE_STD_ATOMIC)
    # g++ 12 warns that TSan does not model the atomic fences Asio uses; -Werror would stop.
    target_compile_options(tolv_sanitize INTERFACE -Wno-tsan)
  endif()
endif()
target_link_libraries(tolv_flags INTERFACE tolv_sanitize)

# The shared system libraries, for executables (tests, benchmarks, tools).
add_library(tolv_system_libs INTERFACE)
target_link_libraries(tolv_system_libs INTERFACE
  gRPC::grpc++ protobuf::libprotobuf CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  ${ZSTD_SHARED} ${LZ4_SHARED} Threads::Threads ${CMAKE_DL_LIBS})

# The node binary exports its own OpenSSL, zlib, c-ares, nghttp2 and brotli symbols. A module
# that loads the shared libcurl/libgrpc ends up half on node's copies (gRPC name resolution
# breaks), so tolv.node links these statically and hides them. protobuf, re2 and abseil stay
# shared: Debian's archives of them are not position-independent and node exports none of them.
set(_tolv_static_names curl grpc++ grpc address_sorting upb cares gpr ssl crypto z zstd
    brotlidec brotlienc brotlicommon lz4)
set(TOLV_STATIC_LIBS)
foreach(n IN LISTS _tolv_static_names)
  find_library(TOLV_STATIC_${n} NAMES lib${n}.a REQUIRED)
  list(APPEND TOLV_STATIC_LIBS ${TOLV_STATIC_${n}})
endforeach()
add_library(tolv_addon_libs INTERFACE)
target_link_libraries(tolv_addon_libs INTERFACE
  -Wl,--start-group ${TOLV_STATIC_LIBS} -Wl,--end-group
  protobuf::libprotobuf re2::re2
  absl::base absl::memory absl::random_random absl::status absl::statusor absl::cord
  absl::str_format absl::strings absl::synchronization absl::time absl::flat_hash_map
  absl::flat_hash_set absl::hash absl::bad_optional_access absl::bad_variant_access
  absl::throw_delegate
  # libcurl.a's remaining dependencies ship no archive; node exports none of them.
  -l:libnghttp2.so.14 -l:libidn2.so.0 -l:librtmp.so.1 -l:libssh2.so.1 -l:libpsl.so.5
  -l:libgssapi_krb5.so.2 -l:libldap-2.5.so.0 -l:liblber-2.5.so.0
  ${CMAKE_DL_LIBS} rt atomic Threads::Threads)
