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
# it). Libraries without a usable archive (libcurl and its dependencies, {fmt},
# cpp-httplib) stay shared; so do those that they load anyway,
# where a second, static copy would only add pages: libstdc++, libgcc_s, OpenSSL's
# libcrypto and zlib (an embedded zlib is also an error for lintian).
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

  # gRPC without TLS (the agent speaks plaintext) and what it stands on.
  pkg_check_modules(AGENT_GRPC_STATIC REQUIRED grpc++_unsecure)
  set(_names grpc++_unsecure grpc_unsecure gpr upb address_sorting cares protobuf re2 zookeeper_mt microhttpd crypto)
  foreach(_name IN LISTS AGENT_GRPC_STATIC_STATIC_LIBRARIES)
    if(_name MATCHES "^absl_")
      list(APPEND _names ${_name})
    endif()
  endforeach()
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
  # Shared libraries that the archives need: libmicrohttpd's TLS code calls
  # GnuTLS (which libcurl loads as well), the profiler's stack traces libunwind
  # (whose archive is not position-independent and clashes with libgcc's unwinder).
  pkg_check_modules(AGENT_ARCHIVES_NEED REQUIRED IMPORTED_TARGET gnutls libunwind)
  find_package(ZLIB REQUIRED)
  target_link_libraries(agent_static_archives INTERFACE -Wl,--start-group ${_archives} -Wl,--end-group
    PkgConfig::AGENT_ARCHIVES_NEED ZLIB::ZLIB Threads::Threads atomic ${CMAKE_DL_LIBS} rt m)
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
  # What the binary takes from libcrypto's archive stays its own: were a shared
  # library that it maps to call into OpenSSL, it gets the shared libcrypto.
  target_link_options(${target} PRIVATE LINKER:--gc-sections LINKER:--exclude-libs,libcrypto.a)
  if(AGENT_TCMALLOC)
    # The heap route finds tcmalloc by name at run time (http/stats.cc): keep
    # that entry point and list it among the binary's dynamic symbols.
    target_link_options(${target} PRIVATE LINKER:--undefined=_ZN15MallocExtension8instanceEv
      LINKER:--export-dynamic-symbol=_ZN15MallocExtension8instanceEv)
  endif()
endfunction()
