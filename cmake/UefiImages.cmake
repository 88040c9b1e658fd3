# The two images: every component archive of a deliverable, linked by lld into a static PIE from the
# entry symbol (the archive rules pull in only what the entry reaches) and converted to PE32+.
find_program(LD_LLD NAMES ld.lld-14 ld.lld REQUIRED)
if(NOT ELF_TO_PE OR NOT EXISTS ${ELF_TO_PE})
  message(FATAL_ERROR "ELF_TO_PE must name the host build's ElfToPe (./run images passes it)")
endif()

function(add_uefi_image name)
  cmake_parse_arguments(ARG "" "SUBSYSTEM;ENTRY" "EXTRA_LIBS" ${ARGN})
  get_property(components GLOBAL PROPERTY IMAGE_COMPONENTS_${name})
  set(archives "")
  foreach(component IN LISTS components)
    list(APPEND archives $<TARGET_FILE:${component}>)
  endforeach()
  set(elf ${CMAKE_BINARY_DIR}/${name}.elf)
  set(efi ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${elf}
    COMMAND ${LD_LLD} -m aarch64elf -pie --no-dynamic-linker -nostdlib -z norelro -z max-page-size=4096 --gc-sections
            --pack-dyn-relocs=none -T ${CMAKE_SOURCE_DIR}/cmake/UefiImage.ld -e ${ARG_ENTRY}
            -o ${elf} --start-group ${archives} ${ARG_EXTRA_LIBS} --end-group
    DEPENDS ${components} ${CMAKE_SOURCE_DIR}/cmake/UefiImage.ld ${ARG_EXTRA_LIBS}
    COMMENT "Linking ${name}.elf"
    VERBATIM)
  add_custom_command(OUTPUT ${efi}
    COMMAND ${ELF_TO_PE} --subsystem ${ARG_SUBSYSTEM} ${elf} ${efi}
    DEPENDS ${elf} ${ELF_TO_PE}
    COMMENT "Converting ${name}.elf to ${name}.efi"
    VERBATIM)
  add_custom_target(${name}Image ALL DEPENDS ${efi})
endfunction()

add_uefi_image(Velinet SUBSYSTEM 11 ENTRY VelinetEntry)
add_uefi_image(Kernboot SUBSYSTEM 10 ENTRY KernbootEntry EXTRA_LIBS ${FDT_LIBRARY})

# Our own images for U-Boot under QEMU (Platform/Qemu), built beside the deliverables for the QEMU runs.
add_uefi_image(QemuPlatform SUBSYSTEM 11 ENTRY QemuPlatformEntry)
add_uefi_image(DriverCheck SUBSYSTEM 10 ENTRY DriverCheckEntry)
add_uefi_image(VelinetEcho SUBSYSTEM 10 ENTRY VelinetEchoEntry)
add_uefi_image(QemuSetup SUBSYSTEM 10 ENTRY QemuSetupEntry)
