# space.cmake - after a link: how the program's 64 KiB segment is used, from the linked
# image's symbols (cmake -DNM=nm -DELF=x.elf -DCOM=X.COM -P space.cmake).
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} ${ELF} failed")
endif()
foreach(sym __bss_start __bss_end __heap_bytes __heap_min __stack_size)
  if(NOT syms MATCHES "([0-9a-fA-F]+) [A-Za-z] ${sym}\n")
    message(FATAL_ERROR "${ELF} has no symbol ${sym}")
  endif()
  math(EXPR ${sym} "0x${CMAKE_MATCH_1}")
endforeach()
file(SIZE ${COM} com_size)
math(EXPR bss "${__bss_end} - ${__bss_start}")
math(EXPR spare "${__heap_bytes} - ${__heap_min}")
get_filename_component(com_name ${COM} NAME)
message("${com_name}: ${com_size} bytes of code and data, ${bss} of .bss, a heap of ${__heap_bytes} "
        "(its minimum ${__heap_min}) and a stack of ${__stack_size}: ${spare} bytes over the heap minimum")
