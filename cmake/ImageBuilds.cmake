# From the host build, the AArch64 images of both profiles: each profile is a build of this same tree
# with the AArch64 toolchain, using the ElfToPe built here. They land in <build>/images/<profile>/.
include(ExternalProject)

foreach(profile shipped qemu-virt)
  ExternalProject_Add(images-${profile}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${IMAGES_DIR}/${profile}
    CMAKE_GENERATOR ${CMAKE_GENERATOR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/Aarch64Toolchain.cmake
               -DCMAKE_BUILD_TYPE=Release -DPROFILE=${profile} -DELF_TO_PE=$<TARGET_FILE:ElfToPe>
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    DEPENDS ElfToPe
    USES_TERMINAL_BUILD ON)
endforeach()

# The AArch64 build of the counting driver of Bench/Aarch64 alone, for the test that runs its check mode
# under qemu-aarch64 (Tests/Qemu): the checksum's NEON bulk loop runs on AArch64 only, and the memory
# routines' AArch64 code is checked there too, at every alignment.
ExternalProject_Add(aarch64-check
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${IMAGES_DIR}/aarch64-check
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/Aarch64Toolchain.cmake
             -DCMAKE_BUILD_TYPE=Release -DAARCH64_BENCH=ON
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ImageDriver
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)
