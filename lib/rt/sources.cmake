# Freestanding runtime shared by both subsystems: string and memory
# functions, the stack-protector support the device-tree library needs.
set(ZORUN_RT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stack_protector.cpp
)
set(ZORUN_RT_ASM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fdt_stack_guard.S
)
