// Clang 16 in C++23 mode finds no rewritten candidate for `const char* == kj::StringPtr`, which
// the capnp 0.9 headers use; kj declares the operator only for pre-C++20 compilers. The fuzz build
// (clang) includes this before every capnp header.
#pragma once

#include <kj/string.h>

#if defined(__clang__) && __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
inline bool operator!=(const char* a, const StringPtr& b) { return !(b == StringPtr(a)); }
}  // namespace kj
#endif
