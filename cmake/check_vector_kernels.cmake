# Disassembles the pitch detector's object and checks that its difference
# kernels are vector code for the target: NEON (v registers, four float
# lanes) on ARM64; SSE (xmm) on x86-64, and AVX (ymm) in the AVX2 build the
# loader may pick. Run as: cmake -DOBJDUMP=... -DPROCESSOR=... -DOBJECTS=... -P
foreach(o IN LISTS OBJECTS)
  if(o MATCHES "pitch_detector\\.cpp\\.o$")
    set(obj ${o})
  endif()
endforeach()
if(NOT obj)
  message(FATAL_ERROR "no pitch_detector object among: ${OBJECTS}")
endif()
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${obj}
                OUTPUT_VARIABLE asm RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${obj}")
endif()
# One entry per function: "<symbol>:" and its instructions.
string(REGEX REPLACE "\n\n" ";" functions "${asm}")

if(PROCESSOR MATCHES "aarch64|arm64")
  set(checks "block_differences[^>]*>:|fmul\tv[0-9]+\\.4s"
             "block_differences[^>]*>:|fadd\tv[0-9]+\\.4s"
             "sum_blocks[^>]*>:|fmul\tv[0-9]+\\.4s")
elseif(PROCESSOR MATCHES "x86_64|AMD64")
  # The baseline build (the ".default" clone where there are clones).
  set(base "")
  if(asm MATCHES "block_differences[^>]*\\.avx2")
    set(base "[^>]*\\.default")
  endif()
  set(checks "block_differences${base}[^>]*>:|[ \t]mulps[ \t]+%xmm"
             "sum_blocks${base}[^>]*>:|[ \t]mulps[ \t]+%xmm")
  if(base)
    list(APPEND checks "block_differences[^>]*\\.avx2[^>]*>:|vmulps[ \t]+%ymm"
                       "sum_blocks[^>]*\\.avx2[^>]*>:|vmulps[ \t]+%ymm")
  endif()
else()
  message(STATUS "no vector check for ${PROCESSOR}")
  return()
endif()

foreach(check IN LISTS checks)
  string(REPLACE "|" ";" parts "${check}")
  list(GET parts 0 name)
  list(GET parts 1 insn)
  set(found_function FALSE)
  set(found_insn FALSE)
  foreach(f IN LISTS functions)
    if(f MATCHES "<[^>\n]*${name}")
      set(found_function TRUE)
      if(f MATCHES "${insn}")
        set(found_insn TRUE)
      endif()
    endif()
  endforeach()
  if(NOT found_function)
    message(FATAL_ERROR "no function matching '${name}' in ${obj}")
  endif()
  if(NOT found_insn)
    message(FATAL_ERROR "'${name}' has no '${insn}': not vector code for ${PROCESSOR}")
  endif()
  message(STATUS "${name}: ${insn}")
endforeach()
