# Static linking of the agent binary (AGENT_STATIC).
#
# Linked dynamically, the agent maps about a hundred shared libraries, and most
# of its resident memory is their pages: each library brings its relocated data
# and the code around what the agent calls. With AGENT_STATIC, the agent binaries
# take every library that Debian ships as a usable static archive from that
# archive, and the linker drops the sections nothing reaches (--gc-sections).
# Tests, tools and benchmarks link the same modules against the shared
# libraries, which keeps their links quick.
#
# A module links such a library with agent_link_archived(): the shared library
# goes to every program but those that agent_link_static() marks, which get the
# target agent_static_archives instead (linked after every module that needs
# it).
#
# What stays shared, and why:
# - zlib: a second, static copy beside the one that a shared library loads
#   anyway would only add pages (an embedded zlib is also an error for
#   lintian); libunwind, whose archive is not position-independent; libm,
#   which gRPC, Abseil and the agent call, and whose archive needs libc.a's
#   internals.
# What the agent binary does not map at all:
# - {fmt}: it has no archive, so the agent binaries build its compiled part
#   themselves (src/common/fmt_library.cc).
# - the C++ runtime: no shared library left in the binary is C++, so libstdc++
#   and libgcc come from their archives (-static-libstdc++ -static-libgcc).
# - libcurl and its dozen libraries: common/http_client loads libcurl on its
#   first request (the package depends on libcurl4 by name).
# - libsystemd: main/service_manager sends the notify datagram itself.
# - libcrypto for MD5, libssl and libcrypto for TLS to the servers: they come
#   from OpenSSL's archives and stay private to the binary (--exclude-libs);
#   the libcurl it loads brings its own shared OpenSSL.
# - GnuTLS and what it loads (p11-kit, nettle, hogweed, gmp, tasn1, idn2,
#   unistring): libmicrohttpd's archive refers to it only for HTTPS, which the
#   listeners never ask for, and for gnutls_global_init in its constructor.
#   src/http/no_tls.cc stands in for those entry points: the constructor's call
#   succeeds with nothing to do, and every TLS set-up call fails, so a daemon
#   asked for TLS would not start (the listener reports that) instead of
#   crashing or serving plain HTTP. Stand-ins were chosen over rebuilding
#   libmicrohttpd without TLS (no such Debian package) and over weak symbols (a
#   call would jump to address 0). The stand-ins are hidden, so a library loaded
#   later that wants GnuTLS still gets the real one. tests/http/no_tls_test.cc
#   links libmicrohttpd as this binary does: a plain daemon starts, one asked
#   for TLS does not, and no GnuTLS is mapped.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$" AND NOT AGENT_SANITIZE AND NOT AGENT_TSAN AND NOT AGENT_FUZZ)
  set(agent_static_default ON)
else()
  set(agent_static_default OFF)
endif()
option(AGENT_STATIC "Link the agent binary against the static archives of its libraries" ${agent_static_default})

add_library(agent_static_archives INTERFACE)
if(AGENT_STATIC)
  # One section per function and object, so that --gc-sections can drop what the agent never uses.
  add_compile_options(-ffunction-sections -fdata-sections)

  set(_names nghttp2 protobuf re2 zookeeper_mt microhttpd ssl crypto)
  # The CPU profiler, with tcmalloc when that is the allocator.
  if(AGENT_TCMALLOC)
    list(APPEND _names tcmalloc_and_profiler)
  else()
    list(APPEND _names profiler)
  endif()
  list(REMOVE_DUPLICATES _names)
  set(_archives "")
  foreach(_name IN LISTS _names)
    find_library(AGENT_ARCHIVE_${_name} NAMES lib${_name}.a REQUIRED)
    list(APPEND _archives ${AGENT_ARCHIVE_${_name}})
  endforeach()
  # libmicrohttpd's TLS code calls GnuTLS, which the listeners never use: the
  # binary takes failing stand-ins (src/http/no_tls.cc) instead of the library.
  # Shared libraries that the archives need: the profiler's stack traces call
  # libunwind (whose archive is not position-independent and clashes with
  # libgcc's unwinder).
  pkg_check_modules(AGENT_ARCHIVES_NEED REQUIRED IMPORTED_TARGET libunwind)
  find_package(ZLIB REQUIRED)
  target_link_libraries(agent_static_archives INTERFACE -Wl,--start-group ${_archives} -Wl,--end-group
    agent_no_tls PkgConfig::AGENT_ARCHIVES_NEED ZLIB::ZLIB Threads::Threads atomic ${CMAKE_DL_LIBS} rt m)
endif()

# agent_link_archived(<target> PUBLIC|PRIVATE <library>...): links libraries that
# the agent binary takes from their archives.
function(agent_link_archived target scope)
  foreach(library IN LISTS ARGN)
    target_link_libraries(${target} ${scope}
      "$<IF:$<BOOL:$<TARGET_PROPERTY:AGENT_STATIC_LINK>>,agent_static_archives,${library}>")
  endforeach()
endfunction()

# agent_link_static(<executable>): links the executable against the archives.
function(agent_link_static target)
  if(NOT AGENT_STATIC)
    return()
  endif()
  set_target_properties(${target} PROPERTIES AGENT_STATIC_LINK ON)
  target_link_libraries(${target} PRIVATE agent_static_archives)
  # What the binary takes from OpenSSL's archives stays its own: were a shared
  # library that it maps to call into OpenSSL, it gets the shared libraries.
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:--exclude-libs,libssl.a:libcrypto.a)
  # No shared library left in the binary is C++: the C++ runtime and libgcc
  # come from their archives too, which saves libstdc++.so's start-up and pages.
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  # Relative relocations packed (glibc 2.36): the position-independent binary
  # otherwise carries 280 KB of them, all read at every start.
  target_link_options(${target} PRIVATE LINKER:-z,pack-relative-relocs)
  if(AGENT_TCMALLOC)
    # The heap route finds tcmalloc by name at run time (http/stats.cc): keep
    # that entry point and list it among the binary's dynamic symbols.
    target_link_options(${target} PRIVATE LINKER:--undefined=_ZN15MallocExtension8instanceEv
      LINKER:--export-dynamic-symbol=_ZN15MallocExtension8instanceEv)
  endif()
endfunction()
