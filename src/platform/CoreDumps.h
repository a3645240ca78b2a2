#pragma once

namespace quintarrow {

/// Makes the calling process non-dumpable: no core file is written when it crashes, and other
/// processes of the same user cannot attach to it or read its memory, so that the relay token
/// and the pairing code it holds stay out of reach. Called first thing by each program that
/// reads secrets. Failure is ignored (the program works the same, only less guarded).
void keepSecretsOutOfCoreDumps() noexcept;

}  // namespace quintarrow
