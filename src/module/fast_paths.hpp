// The build's switch for the fast paths that depend on interpreter state: off, every call
// takes the plain port alone (the reference build, which the whole suite also runs against).
#pragma once

#ifndef QUORVEL_FAST_PATHS
#error "the build sets QUORVEL_FAST_PATHS to 0 or 1"
#endif

namespace quorvel {

inline constexpr bool kFastPaths = QUORVEL_FAST_PATHS != 0;

}  // namespace quorvel
