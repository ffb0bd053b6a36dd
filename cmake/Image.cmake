# fw_efi_image(NAME SUBSYSTEM app|driver SOURCES src... DEPS lib...)
# An AArch64 UEFI image: a position-independent ELF linked with no library
# but the tree's own, converted to images/NAME.efi (PE32+).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(FW_IMAGE_OUTPUT ${PROJECT_BINARY_DIR}/images)
file(MAKE_DIRECTORY ${FW_IMAGE_OUTPUT})

function(fw_efi_image NAME)
  cmake_parse_arguments(ARG "" "SUBSYSTEM" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(${NAME}.elf ${ARG_SOURCES})
  target_include_directories(${NAME}.elf PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${NAME}.elf PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${FW_CXX_FLAGS}>)
  target_link_libraries(${NAME}.elf PRIVATE ${ARG_DEPS} ${ARG_LIBS} fw_runtime)
  target_link_options(${NAME}.elf PRIVATE
    -nostdlib -nostartfiles -shared -Wl,-Bsymbolic -Wl,--exclude-libs,ALL -Wl,--no-undefined -Wl,-z,norelro
    -Wl,-z,max-page-size=0x1000 -Wl,--hash-style=sysv -Wl,--gc-sections -Wl,--build-id=none
    -T ${PROJECT_SOURCE_DIR}/cmake/efi-image.ld)
  set_target_properties(${NAME}.elf PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/efi-image.ld)
  add_custom_command(TARGET ${NAME}.elf POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/elf2pe.py $<TARGET_FILE:${NAME}.elf>
            ${FW_IMAGE_OUTPUT}/${NAME}.efi ${ARG_SUBSYSTEM}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${NAME}.elf> ${FW_IMAGE_OUTPUT}/${NAME}.elf
    COMMENT "PE32+ image ${NAME}.efi")
endfunction()

# Debian's arm64 static libraries the images link: libfdt (device trees)
# and libdeflate (compressed kernels). fw_arm64_archive(TARGET PACKAGE
# LIBRARY) makes an imported target of one, fetched once into the build.
function(fw_arm64_archive TARGET PACKAGE LIBRARY)
  set(dir ${PROJECT_BINARY_DIR}/${PACKAGE}-arm64)
  if(NOT EXISTS ${dir}/${LIBRARY})
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-arm64-archive ${dir} ${PACKAGE} ${LIBRARY})
  endif()
  if(EXISTS ${dir}/${LIBRARY})
    add_library(${TARGET} STATIC IMPORTED GLOBAL)
    set_target_properties(${TARGET} PROPERTIES IMPORTED_LOCATION ${dir}/${LIBRARY})
  else()
    message(WARNING "Debian's arm64 ${LIBRARY} (${PACKAGE}) could not be fetched: the images that need it are not built")
  endif()
endfunction()
fw_arm64_archive(fdt_arm64 libfdt-dev libfdt.a)
fw_arm64_archive(deflate_arm64 libdeflate-dev libdeflate.a)
