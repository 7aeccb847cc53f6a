// A propagation macro for std::expected results, on its way out: errors travel by explicit early
// return (see variant_error.h).
// TODO(cleanup): delete this header once zelk-exchange's phase program builder and receive
// windows pass their errors on with early returns like the rest.
#pragma once

#include <expected>
#include <utility>

/// Returns the error of `expr` (a std::expected) from the enclosing function, which must return a
/// std::expected whose error type the error converts to. The value, if any, is dropped.
#define ZELK_TRY(expr)                                                 \
  do {                                                                 \
    auto&& zelk_try_result_ = (expr);                                  \
    if (!zelk_try_result_) [[unlikely]]                                \
      return ::std::unexpected(::std::move(zelk_try_result_).error()); \
  } while (false)
