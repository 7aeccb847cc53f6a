// Structured trace events: a level, a fixed message and named fields. No sink is installed by the
// tool, so the maximum level stays off and the field expressions of an event are never evaluated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace zelk_support::trace {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Field {
  std::string_view name;
  std::string value;
};

struct Event {
  Level level = Level::Off;
  std::string_view message;
  std::span<const Field> fields;
};

/// Receives every event at or below the installed maximum level, on the emitting thread.
using Sink = void (*)(const Event&);

/// Installs `sink` for events up to `max` (tests use this to observe events); `Level::Off` or a
/// null sink removes it. Not synchronised with concurrent emitters: install before work starts.
void install_sink(Sink sink, Level max);

namespace detail {
extern std::uint8_t max_level;  // written only by install_sink
void emit(Level level, std::string_view message, std::initializer_list<Field> fields);
}  // namespace detail

/// Whether an event at `level` would reach a sink. O(1).
inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level && level != Level::Off;
}

/// A named field; the value is rendered with fmt only when the event is enabled.
template <class T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::to_string(value)};
}

}  // namespace zelk_support::trace

/// Emits an event; the field arguments (`zelk_support::trace::field(...)`) are evaluated only when
/// `level` is enabled.
#define ZELK_TRACE(level, message, ...)                                                 \
  do {                                                                                  \
    if (::zelk_support::trace::enabled(level)) [[unlikely]]                             \
      ::zelk_support::trace::detail::emit(level, message, {__VA_ARGS__});               \
  } while (false)
#define ZELK_TRACE_DEBUG(message, ...) \
  ZELK_TRACE(::zelk_support::trace::Level::Debug, message __VA_OPT__(, ) __VA_ARGS__)
#define ZELK_TRACE_INFO(message, ...) \
  ZELK_TRACE(::zelk_support::trace::Level::Info, message __VA_OPT__(, ) __VA_ARGS__)
