// Bounds shared by every JSON reader of the system.
#pragma once

namespace tavro::json {

// The deepest nesting of arrays and objects a reader accepts, the outermost
// value counting as 1. No document of ours nests more than four; a deeper one
// is refused before anything recursive (a tree, a copy, a print) is built, so
// no document can run a reader out of stack.
inline constexpr int kMaxNesting = 64;

}  // namespace tavro::json
