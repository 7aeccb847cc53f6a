// Application values to package messages with the generated builders.
#include "zelk_package/package_writer.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/orphan.h>
#include <capnp/serialize.h>

#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/application.capnp.h"

namespace zelk_package {

namespace {

namespace schema = application_capnp;

// Turns Application values into Cap'n Proto messages in the stream form that Application::read
// accepts, for well-formed packages and for deliberately lopsided ones. Both entry points fill a
// MallocMessageBuilder from the root down and pass it to serialize(), which copies the result out.
// A list is allocated at its final length by an init call before its elements are set, and the
// write_ helpers rely on the caller having done so. Nothing is validated on the way, so a faulty
// Application is written as it stands. Strings given to text() must be followed by a NUL byte,
// which Text::Reader requires and std::string provides.
capnp::Text::Reader text(std::string_view s) { return capnp::Text::Reader(s.data(), s.size()); }

// The list must already have words.size() elements, since set() cannot grow it.
template <class Builder>
void write_words(Builder list, const std::vector<std::uint32_t>& words) {
  for (unsigned i = 0; i < words.size(); ++i) list.set(i, words[i]);
}

// The builder for out must have been initialised with in.size() elements; the lists inside each
// binding are allocated here.
void write_bindings(capnp::List<schema::Binding>::Builder out, const std::vector<Binding>& in) {
  for (unsigned i = 0; i < in.size(); ++i) {
    const Binding& b = in[i];
    // An element builder is a handle into the message, not a copy of the element, so setting
    // fields through this local changes the message.
    auto o = out[i];
    o.setName(text(b.name));
    o.setOpaqueText(text(b.opaque_text));
    write_words(o.initOpaqueWords(static_cast<unsigned>(b.opaque_words.size())), b.opaque_words);
    auto slices = o.initSlices(static_cast<unsigned>(b.slices.size()));
    for (unsigned k = 0; k < b.slices.size(); ++k) {
      slices[k].setPhysicalTile(b.slices[k].physical_tile);
      slices[k].setTileAddress(b.slices[k].tile_address);
      slices[k].setOpaqueLong(b.slices[k].opaque_long);
      slices[k].setSize(b.slices[k].size);
    }
  }
}

void write_host_slices(capnp::List<schema::HostSlice>::Builder out,
                       const std::vector<HostSlice>& in) {
  for (unsigned i = 0; i < in.size(); ++i) {
    out[i].setPage(in[i].page);
    out[i].setPageOffset(in[i].page_offset);
    out[i].setOpaqueLong(in[i].opaque_long);
    out[i].setSize(in[i].size);
  }
}

template <class T>
unsigned count(const T& v) {
  // Cap'n Proto takes list lengths as unsigned int, so the container's size has to fit that type.
  return static_cast<unsigned>(v.size());
}

// messageToFlatArray puts the segment table in front of the segments, which is the framing the
// reader checks first. The explicit length matters in the copy, because the bytes contain zeros;
// the returned string no longer depends on the builder.
std::string serialize(capnp::MessageBuilder& message) {
  auto flat = capnp::messageToFlatArray(message);
  auto bytes = flat.asBytes();
  return std::string(reinterpret_cast<const char*>(bytes.begin()), bytes.size());
}

// The pointer section of a struct, to put there what its schema would not.
template <class Builder>
capnp::List<capnp::AnyPointer>::Builder pointers(Builder builder) {
  // Pointer fields are counted from 0 in their own section, apart from the data fields. Working on
  // the raw section gets round the typed init calls, which would give list elements the size their
  // schema declares.
  return capnp::AnyStruct::Builder(std::move(builder)).getPointerSection();
}

}  // namespace

// The header is separate from the Application because the latter keeps only the compiler version
// of it; a caller can thus write a format version, target or memory range that convert() refuses.
// Each init call is made once per field: a second one would drop the first list and leave its
// words zeroed but still counted in the message.
std::string write_package(const Application& app, const PackageHeader& header) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  root.setFormatVersion(header.format_version);
  root.setTileMemoryBase(header.tile_memory_base);
  root.setTileMemorySize(header.tile_memory_size);
  root.setCompilerVersion(text(app.compiler_version));
  root.setTarget(text(header.target));

  auto tiles = root.initTiles(count(app.tiles));
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const TileImage& t = app.tiles[i];
    tiles[i].setPhysicalTile(t.physical_tile);
    tiles[i].setOpaqueWord1(t.opaque_word1);
    tiles[i].setOpaqueWord2(t.opaque_word2);
    tiles[i].setOpaqueWord3(t.opaque_word3);
    auto segments = tiles[i].initSegments(count(t.segments));
    for (unsigned k = 0; k < t.segments.size(); ++k) {
      const Segment& s = t.segments[k];
      segments[k].setTileAddress(s.tile_address);
      // Written independently of the data length below, so a segment can claim more memory than it
      // has bytes, or fewer, which validate_tile() refuses.
      segments[k].setMemorySize(s.memory_size);
      segments[k].setFlags(s.flags);
      auto data = segments[k].initData(count(s.data));
      // An empty container may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (!s.data.empty()) std::memcpy(data.begin(), s.data.data(), s.data.size());
    }
  }
  write_bindings(root.initInputs(count(app.inputs)), app.inputs);
  write_bindings(root.initOutputs(count(app.outputs)), app.outputs);
  write_bindings(root.initWeights(count(app.weights)), app.weights);

  const HostExchange& h = app.host_exchange;
  auto host = root.initHostExchange();
  host.setOpaqueWord1(h.opaque_word1);
  host.setStartupPage(h.startup_page);
  host.setStartupOffset(h.startup_offset);
  auto pages = host.initPages(count(h.pages));
  for (unsigned i = 0; i < h.pages.size(); ++i) {
    pages[i].setId(h.pages[i].id);
    pages[i].setSize(h.pages[i].size);
  }
  write_words(host.initPageIds(count(h.page_ids)), h.page_ids);
  auto calls = host.initHostCalls(count(h.host_calls));
  for (unsigned i = 0; i < h.host_calls.size(); ++i) {
    const HostCall& c = h.host_calls[i];
    calls[i].setOpaqueWord1(c.opaque_word1);
    calls[i].setOpaqueWord2(c.opaque_word2);
    calls[i].setInvocations(c.invocations);
    calls[i].setName(text(c.name));
    // The slices and their batch ends are separate lists, copied without checking that the ends
    // cover the slices; validate() does that after reading.
    write_host_slices(calls[i].initInputSlices(count(c.input_slices)), c.input_slices);
    write_host_slices(calls[i].initOutputSlices(count(c.output_slices)), c.output_slices);
    write_words(calls[i].initInputBatchEnds(count(c.input_batch_ends)), c.input_batch_ends);
    write_words(calls[i].initOutputBatchEnds(count(c.output_batch_ends)), c.output_batch_ends);
  }

  auto entries = root.initEntryPoints(count(app.entry_points));
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    entries[i].setName(text(app.entry_points[i].name));
    entries[i].setOpaqueWord1(app.entry_points[i].opaque_word1);
    entries[i].setOpaqueWord2(app.entry_points[i].opaque_word2);
  }
  auto writes = root.initDeviceConfigWrites(count(app.device_config_writes));
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    writes[i].setConfigAddress(app.device_config_writes[i].config_address);
    writes[i].setValue(app.device_config_writes[i].value);
  }

  auto plans = root.initProfileTiles(count(app.profile_tiles));
  for (unsigned i = 0; i < app.profile_tiles.size(); ++i) {
    const TileProfilePlan& p = app.profile_tiles[i];
    plans[i].setPhysicalTile(p.physical_tile);
    auto steps = plans[i].initSteps(count(p.steps));
    for (unsigned k = 0; k < p.steps.size(); ++k) {
      const ProfileStep& s = p.steps[k];
      auto o = steps[k];
      o.setIndex(s.index);
      o.setPhaseWord(s.phase_word);
      o.setEpochWord(s.epoch_word);
      // The number is passed through unchanged, so the two enums must agree in value. A Cap'n
      // Proto enum is stored as a 16-bit number, so one the schema does not name can be written
      // too.
      o.setKind(static_cast<schema::ProfileStepKind>(s.kind));
      o.setOpaqueWord1(s.opaque_word1);
      o.setOpaqueText1(text(s.opaque_text1));
      o.setOpaqueText2(text(s.opaque_text2));
      auto metadata = o.initMetadata(count(s.metadata));
      for (unsigned m = 0; m < s.metadata.size(); ++m) {
        metadata[m].setKey(text(s.metadata[m].key));
        metadata[m].setValue(text(s.metadata[m].value));
      }
      auto activities = o.initActivities(count(s.activities));
      for (unsigned a = 0; a < s.activities.size(); ++a) {
        const ProfileExchangeActivity& act = s.activities[a];
        activities[a].setKind(static_cast<schema::ProfileActivityKind>(act.kind));
        activities[a].setOpaqueHalf(act.opaque_half);
        activities[a].setOpaqueWord1(act.opaque_word1);
        activities[a].setOpaqueWord2(act.opaque_word2);
        activities[a].setFlag(act.flag);
      }
    }
  }
  auto symbols = root.initDebugSymbols(count(app.debug_symbols));
  for (unsigned i = 0; i < app.debug_symbols.size(); ++i) {
    symbols[i].setName(text(app.debug_symbols[i].name));
    symbols[i].setValue(app.debug_symbols[i].value);
  }
  auto regions = root.initDebugRegions(count(app.debug_regions));
  for (unsigned i = 0; i < app.debug_regions.size(); ++i) {
    const DebugRegion& r = app.debug_regions[i];
    regions[i].setName(text(r.name));
    regions[i].setPhysicalTile(r.physical_tile);
    regions[i].setTileAddress(r.tile_address);
    regions[i].setSize(r.size);
  }

  return serialize(message);
}

// Writes a small message whose chosen list claims a huge number of elements that take no space.
// The other fields are the few needed to get as far as that list: a header, one tile and one host
// page. message_bytes then sets a minimum size, because the reader derives both its traversal
// limit and its record budget from the size of the message.
std::string write_zero_size_list_package(ZeroSizeList list, std::uint32_t elements,
                                         std::size_t message_bytes) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Application>();
  const PackageHeader header;
  root.setFormatVersion(header.format_version);
  root.setTileMemoryBase(header.tile_memory_base);
  root.setTileMemorySize(header.tile_memory_size);
  root.setTarget(text(header.target));
  root.initTiles(1);
  auto host = root.initHostExchange();
  // Eight bytes leave room for a 4-byte startup word at offset 0, which validate() requires once
  // there are host calls.
  host.initPages(1)[0].setSize(8);
  // Pointer indices of the schema: inputs is the root's pointer 3, host_calls the host
  // exchange's pointer 2, steps the plan's pointer 0.
  switch (list) {
    case ZeroSizeList::Inputs:
      // Elements of zero data words and zero pointers leave only the list's tag word, so a million
      // of them take as much room as one. Read through the schema, their fields show default
      // values.
      pointers(root)[3].initAsListOfAnyStruct(0, 0, elements);
      break;
    case ZeroSizeList::HostCalls:
      pointers(host)[2].initAsListOfAnyStruct(0, 0, elements);
      break;
    case ZeroSizeList::ProfileSteps:
      // The steps hang off a plan, so one plan has to be created first to have a pointer section
      // to write into.
      pointers(root.initProfileTiles(1)[0])[0].initAsListOfAnyStruct(0, 0, elements);
      break;
  }
  // Measured after the list is in place, segment table included, so the padding below covers just
  // the difference.
  const std::size_t have = capnp::computeSerializedSizeInWords(message) * sizeof(capnp::word);
  // With 200 bytes present and 1000 wanted, 800 bytes are added, and the reader's limit becomes 2
  // * 125 + 1024 = 1274 words. The result can exceed the request, through rounding up to whole
  // words or a new segment's table entry, and a request below the present size changes nothing.
  if (message_bytes > have) {
    // Dropped at once: the orphan's words stay in the message, zeroed and referenced by nothing.
    message.getOrphanage().newOrphan<capnp::Data>(static_cast<unsigned>(message_bytes - have));
  }
  return serialize(message);
}

}  // namespace zelk_package
