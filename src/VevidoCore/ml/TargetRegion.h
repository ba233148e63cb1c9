#pragma once

// ML_TARGET_BEGIN("avx2,fma") ... ML_TARGET_END: every function defined between the two may use
// the named instructions, whatever the build's own flags; a caller runs one only on a processor
// that has them. Functions of headers included before the region stay as the build's flags make
// them, so that no copy of a shared inline function is built with instructions the rest of the
// program may not use.

#define ML_PRAGMA(...) _Pragma(#__VA_ARGS__)
#if defined(__clang__)
#define ML_TARGET_BEGIN(features) \
    ML_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define ML_TARGET_END ML_PRAGMA(clang attribute pop)
#else
#define ML_TARGET_BEGIN(features) ML_PRAGMA(GCC push_options) ML_PRAGMA(GCC target(features))
#define ML_TARGET_END ML_PRAGMA(GCC pop_options)
#endif
