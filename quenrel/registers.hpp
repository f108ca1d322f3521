// The vector registers a cipher call leaves key material in.
#pragma once

// Zeroes the vector registers that a call may change and the caller does
// not keep (all of them but the low halves of v8-v15 on arm64). Called once
// the key is set up and as each cipher call ends: the AES code leaves round
// keys and the last blocks there, and the next variadic call (fprintf, the tool's fatal message)
// saves such registers on the stack in its prologue on arm64, where no
// count in a register tells it they carry no argument. Where nothing of the
// kind can happen it does nothing.
void clear_vector_registers();
