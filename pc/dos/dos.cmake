# dos.cmake - the cross build of real-mode DOS programs with the host's g++ and binutils.
#
# Sets DOS_BUILD_OK (and DOS_BUILD_WHY when it is off) and provides
#   dos_program(NAME OUTPUT file.COM [STACK bytes] [HEAP_MIN bytes] [SPARE_MIN bytes]
#               SOURCES src...)
# which compiles the sources with the machine layer and the C library of pc/dos into a
# tiny-model .COM. The program's entry point is sheafout_main (print_job/job.h). Code, data,
# heap and stack share one 64 KiB segment: the link fails when the heap left over is below
# HEAP_MIN + SPARE_MIN, and says at every link how much it is.
#
# The whole program is optimised at link time (-flto): across files the compiler drops
# what is never called, inlines what is called once, and gives local functions a cheaper
# calling convention. The stack is kept 4-byte aligned, not 16: no code here needs more.

set(DOS_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(DOS_CXX NAMES g++)
find_program(DOS_LD NAMES ld.bfd ld)
find_program(DOS_OBJCOPY NAMES objcopy)
find_program(DOS_NM NAMES nm)

set(DOS_LAYER_SOURCES
    ${DOS_DIR}/dos.S ${DOS_DIR}/machine.cpp ${DOS_DIR}/heap.cpp ${DOS_DIR}/start.cpp
    ${DOS_DIR}/libc/format.cpp ${DOS_DIR}/libc/stream.cpp ${DOS_DIR}/libc/string.cpp
    ${DOS_DIR}/libc/ctype.cpp ${DOS_DIR}/libc/stdlib.cpp ${DOS_DIR}/libc/sys_dos.cpp)

set(DOS_BUILD_OK OFF)
if(NOT DOS_CXX OR NOT DOS_LD OR NOT DOS_OBJCOPY)
  set(DOS_BUILD_WHY "g++, ld or objcopy not found")
else()
  execute_process(COMMAND ${DOS_CXX} -m16 -print-file-name=include
                  OUTPUT_VARIABLE DOS_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  set(DOS_CXXFLAGS
      -m16 -march=i386 -mpreferred-stack-boundary=2 -ffreestanding -fno-pie -fno-pic -fno-exceptions -fno-rtti
      -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-stack-protector -nostdlib
      -Os -fno-tree-loop-distribute-patterns -ffunction-sections -fdata-sections -malign-data=abi
      -std=c++17 -Wall -Wextra -nostdinc -isystem ${DOS_GCC_INCLUDE}
      -I${DOS_DIR}/libc -I${CMAKE_SOURCE_DIR} -DSHEAFOUT_VERSION="${PROJECT_VERSION}" -DPC_SILENT_REPORTS)
  # Does this compiler make real-mode code that links into a .COM?
  set(probe ${CMAKE_BINARY_DIR}/dos_probe)
  file(MAKE_DIRECTORY ${probe})
  file(WRITE ${probe}/probe.cpp
       "#include <stdint.h>\n#include <stdarg.h>\nextern \"C\" void _start(void) { __asm__ volatile(\"int $0x21\" :: \"a\"((uint16_t)0x4C00)); }\n")
  execute_process(COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} -c probe.cpp -o probe.o
                  WORKING_DIRECTORY ${probe} RESULT_VARIABLE rc_cc OUTPUT_QUIET ERROR_VARIABLE err_cc)
  if(rc_cc EQUAL 0)
    execute_process(COMMAND ${DOS_LD} -m elf_i386 -Ttext=0x100 -e _start -o probe.elf probe.o
                    WORKING_DIRECTORY ${probe} RESULT_VARIABLE rc_ld OUTPUT_QUIET ERROR_VARIABLE err_ld)
  endif()
  # Link-time optimisation where the compiler's plugin works; without it the program is
  # larger but the same.
  set(DOS_LTO -flto -flto-partition=one)
  execute_process(COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} ${DOS_LTO} -c probe.cpp -o probe_lto.o
                  WORKING_DIRECTORY ${probe} RESULT_VARIABLE rc_lto OUTPUT_QUIET ERROR_QUIET)
  if(rc_lto EQUAL 0)
    execute_process(COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} ${DOS_LTO} -static -no-pie -Wl,--build-id=none
                            -Wl,-Ttext=0x100 -Wl,-e,_start -o probe_lto.elf probe_lto.o
                    WORKING_DIRECTORY ${probe} RESULT_VARIABLE rc_lto OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(NOT rc_lto EQUAL 0)
    set(DOS_LTO)
    message(STATUS "DOS build without link-time optimisation: ${DOS_CXX} -flto does not link")
  endif()
  if(NOT rc_cc EQUAL 0)
    set(DOS_BUILD_WHY "${DOS_CXX} cannot compile for -m16: ${err_cc}")
  elseif(NOT rc_ld EQUAL 0)
    set(DOS_BUILD_WHY "${DOS_LD} cannot link elf_i386: ${err_ld}")
  else()
    set(DOS_BUILD_OK ON)
  endif()
endif()

function(dos_program name)
  cmake_parse_arguments(P "" "OUTPUT;STACK;HEAP_MIN;SPARE_MIN" "SOURCES" ${ARGN})
  if(NOT P_STACK)
    set(P_STACK 8192)
  endif()
  if(NOT P_HEAP_MIN)
    set(P_HEAP_MIN 1024)
  endif()
  if(NOT P_SPARE_MIN)
    set(P_SPARE_MIN 0)
  endif()
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dos)
  file(MAKE_DIRECTORY ${objdir})
  set(objects)
  foreach(src ${P_SOURCES} ${DOS_LAYER_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" flat ${rel})
    set(obj ${objdir}/${flat}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} ${DOS_LTO} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "DOS: ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(elf ${objdir}/${name}.elf)
  add_custom_command(
    OUTPUT ${P_OUTPUT} ${elf}
    COMMAND ${DOS_CXX} ${DOS_CXXFLAGS} ${DOS_LTO} -static -no-pie -Wl,--build-id=none
            -Wl,--no-warn-rwx-segments -Wl,--gc-sections -Wl,-T,${DOS_DIR}/com.ld
            -Wl,--defsym=__stack_size=${P_STACK} -Wl,--defsym=__heap_min=${P_HEAP_MIN}
            -Wl,--defsym=__heap_spare_min=${P_SPARE_MIN}
            -Wl,-Map=${objdir}/${name}.map -o ${elf} ${objects}
    COMMAND ${DOS_OBJCOPY} -O binary ${elf} ${P_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -DNM=${DOS_NM} -DELF=${elf} -DCOM=${P_OUTPUT} -P ${DOS_DIR}/space.cmake
    DEPENDS ${objects} ${DOS_DIR}/com.ld ${DOS_DIR}/space.cmake
    COMMENT "DOS: linking ${P_OUTPUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${P_OUTPUT})
endfunction()
