# vorblin_wayland_protocol(<target> <protocol XML relative to wayland-protocols' data directory>)
#
# Generates the client header and the interface code of one Wayland protocol with wayland-scanner
# in the build tree and adds them to <target>; the header is included by its base name
# ("xdg-activation-v1-client-protocol.h"). GTK keeps its own copies of these private, so whoever
# speaks a protocol beside GDK brings them.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_get_variable(_wayland_protocols_dir wayland-protocols pkgdatadir)
pkg_get_variable(_wayland_scanner_from_pc wayland-scanner wayland_scanner)
find_program(WAYLAND_SCANNER NAMES wayland-scanner HINTS "${_wayland_scanner_from_pc}" REQUIRED)
if(NOT _wayland_protocols_dir)
  message(FATAL_ERROR "wayland-protocols not found (Debian: wayland-protocols)")
endif()

function(vorblin_wayland_protocol target protocol)
  set(_xml "${_wayland_protocols_dir}/${protocol}")
  if(NOT EXISTS "${_xml}")
    message(FATAL_ERROR "Wayland protocol ${_xml} not found")
  endif()
  get_filename_component(_name "${protocol}" NAME_WE)
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/wayland-protocols")
  set(_header "${_dir}/${_name}-client-protocol.h")
  set(_code "${_dir}/${_name}-protocol.c")
  add_custom_command(
    OUTPUT "${_header}" "${_code}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_dir}"
    COMMAND ${WAYLAND_SCANNER} client-header "${_xml}" "${_header}"
    COMMAND ${WAYLAND_SCANNER} private-code "${_xml}" "${_code}"
    DEPENDS "${_xml}"
    COMMENT "wayland-scanner ${_name}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_header}" "${_code}")
  target_include_directories(${target} SYSTEM PRIVATE "${_dir}")
  target_link_libraries(${target} PRIVATE PkgConfig::WAYLAND_CLIENT)
endfunction()
