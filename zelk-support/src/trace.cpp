// The process's one trace sink slot.
#include "zelk_support/trace.h"

namespace zelk_support::trace {
namespace {
Sink installed_sink = nullptr;
}  // namespace

namespace detail {
std::uint8_t max_level = static_cast<std::uint8_t>(Level::Off);

// The span views the caller's initializer list, so a sink must copy any field it wants to keep
// after returning. The level is not compared with max_level here.
void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
  if (installed_sink == nullptr) return;
  installed_sink(Event{level, message, std::span<const Field>(fields.begin(), fields.size())});
}
}  // namespace detail

void install_sink(Sink sink, Level max) {
  // A null sink or Level::Off each switches both variables off, so they agree.
  installed_sink = (max == Level::Off) ? nullptr : sink;
  detail::max_level = static_cast<std::uint8_t>(installed_sink == nullptr ? Level::Off : max);
}

}  // namespace zelk_support::trace
