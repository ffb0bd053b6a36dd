# Manual pages of the runners (made from their --help by help2man at build
# time) and what `cmake --install` puts under the prefix:
#   bin/                             vesperine-host, quorlin-host, fw-vars
#   lib/quorlin-vesperine/           the host images the runners load
#   share/man/man1/                  vesperine-host.1, quorlin-host.1, fw-vars.1
#   share/quorlin-vesperine/images/  the AArch64 .efi images, when built
find_program(FW_HELP2MAN help2man)
set(FW_MAN_DIR ${PROJECT_BINARY_DIR}/man)

# fw_man_page(TARGET "short description")
function(fw_man_page TARGET DESCRIPTION)
  if(NOT TARGET ${TARGET})
    return()
  endif()
  install(TARGETS ${TARGET} RUNTIME DESTINATION bin)
  if(NOT FW_HELP2MAN)
    message(STATUS "help2man not found: no manual page for ${TARGET} (apt-get install help2man)")
    return()
  endif()
  set(PAGE ${FW_MAN_DIR}/${TARGET}.1)
  add_custom_command(OUTPUT ${PAGE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_MAN_DIR}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-man-page $<TARGET_FILE:${TARGET}> ${PROJECT_VERSION} "${DESCRIPTION}" ${PAGE}
    DEPENDS ${TARGET} ${PROJECT_SOURCE_DIR}/scripts/make-man-page
    COMMENT "Manual page ${TARGET}.1")
  add_custom_target(${TARGET}_man ALL DEPENDS ${PAGE})
  install(FILES ${PAGE} DESTINATION share/man/man1 OPTIONAL)
endfunction()

fw_man_page(vesperine-host "boot an arm64 Linux kernel with Vesperine on the host platform")
fw_man_page(quorlin-host "run the Quorlin IPv4 driver on the host platform over TAP, a packet socket or a virtual wire")
fw_man_page(fw-vars "list, show, set and delete the variables of a host platform variable store file")

foreach(image Vesperine VesperineSpin Quorlin MnpDxe ArpDxe Dhcp4Dxe)
  if(TARGET ${image})
    install(TARGETS ${image} LIBRARY DESTINATION lib/quorlin-vesperine)
  endif()
endforeach()
if(FW_IMAGE_DIR)
  install(DIRECTORY ${FW_IMAGE_DIR}/ DESTINATION share/quorlin-vesperine/images OPTIONAL FILES_MATCHING PATTERN "*.efi")
endif()
