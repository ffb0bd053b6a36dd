# The demonstration's sample boot files, made by the build: a kernel image
# with a valid arm64 header, a RAM disk, and a device tree compiled with dtc
# from scripts/sample/sample.dts.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(FW_DTC dtc)
set(FW_DEMO_DIR ${PROJECT_BINARY_DIR}/demo)
if(FW_DTC)
  add_custom_command(
    OUTPUT ${FW_DEMO_DIR}/Image ${FW_DEMO_DIR}/ramdisk.img ${FW_DEMO_DIR}/board.dtb
    COMMAND ${CMAKE_COMMAND} -E make_directory ${FW_DEMO_DIR}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/sample/make-sample-kernel.py ${FW_DEMO_DIR}/Image 0x400000
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/sample/make-sample-ramdisk.py ${FW_DEMO_DIR}/ramdisk.img 0x300000
    COMMAND ${FW_DTC} -q -I dts -O dtb -o ${FW_DEMO_DIR}/board.dtb ${PROJECT_SOURCE_DIR}/scripts/sample/sample.dts
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/sample/make-sample-kernel.py ${PROJECT_SOURCE_DIR}/scripts/sample/make-sample-ramdisk.py
            ${PROJECT_SOURCE_DIR}/scripts/sample/sample.dts
    COMMENT "Demo sample: kernel, RAM disk and device tree")
  add_custom_target(demo_sample ALL DEPENDS ${FW_DEMO_DIR}/Image ${FW_DEMO_DIR}/ramdisk.img ${FW_DEMO_DIR}/board.dtb)
endif()
