/* Forced first include of the UEFI boot stub's code. Every symbol it
 * declares or defines is hidden, so the compiler reaches it relative to the
 * program counter instead of through the address table: the stub runs before
 * anything adjusts that table. */
#pragma GCC visibility push(hidden)
