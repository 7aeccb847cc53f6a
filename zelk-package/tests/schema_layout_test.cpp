// The generated schema must place every field where packages put it: each test fills one struct
// with distinct values through the generated builders and reads the raw sections back.
#include <capnp/any.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "schema/application.capnp.h"
#include "schema/profile.capnp.h"

namespace {

namespace schema = zelk_package::application_capnp;

// Views of one struct's data bytes and pointer slots. Neither member owns memory: both point into
// the message, so a Raw may be used only while its MallocMessageBuilder is alive and the struct is
// still in place.
struct Raw {
  kj::ArrayPtr<const capnp::byte> data;
  capnp::List<capnp::AnyPointer>::Reader pointers;

  // Reads a T at a byte offset, not a word or field index. memcpy copes with any alignment and
  // does no byte swap, so the comparisons with set values rely on a host that is little-endian
  // like the wire format.
  template <class T>
  T at(std::size_t offset) const {
    T value{};
    // EXPECT records the failure but carries on, so the same bound guards the copy. A field past
    // the end then yields 0 instead of a read outside the section.
    EXPECT_LE(offset + sizeof(T), data.size()) << "field past the data section";
    if (offset + sizeof(T) <= data.size()) std::memcpy(&value, data.begin() + offset, sizeof(T));
    return value;
  }
  std::uint32_t u32(std::size_t offset) const { return at<std::uint32_t>(offset); }
  std::uint64_t u64(std::size_t offset) const { return at<std::uint64_t>(offset); }
  std::uint16_t u16(std::size_t offset) const { return at<std::uint16_t>(offset); }
  // The returned string also points into the message rather than being a copy.
  kj::StringPtr text(unsigned index) const { return pointers[index].getAs<capnp::Text>(); }
  // Only the element count comes back. Struct lists do not record which schema type they hold, so
  // a swapped pair of pointers shows up through differing counts, not through T.
  template <class T>
  unsigned list_size(unsigned index) const {
    return pointers[index].getAs<capnp::List<T>>().size();
  }
};

// Goes through AnyStruct, which exposes the sections without using the schema's field offsets.
// That makes the offsets in the tests an independent check on the generated setters.
template <class Builder>
Raw raw(Builder builder) {
  capnp::AnyStruct::Reader any(builder.asReader());
  return Raw{any.getDataSection(), any.getPointerSection()};
}

// The three header words take bytes 0 to 11; everything else hangs off the twelve pointer slots,
// checked in slot order.
TEST(SchemaLayoutTest, ApplicationHeaderWordsAndPointers) {
  capnp::MallocMessageBuilder message;
  auto a = message.initRoot<schema::Application>();
  a.setFormatVersion(5);
  a.setTileMemoryBase(0x4C000);
  a.setTileMemorySize(0x9C000);
  a.setCompilerVersion("1.2");
  a.setTarget("zelk21");
  // Distinct list sizes identify each pointer.
  a.initTiles(1);
  a.initInputs(2);
  a.initOutputs(3);
  a.initWeights(4);
  // This slot holds a single struct, which has no count to tell it apart, so a recognisable field
  // value of 77 does that job.
  a.initHostExchange().setStartupPage(77);
  a.initEntryPoints(5);
  a.initDeviceConfigWrites(6);
  a.initProfileTiles(7);
  a.initDebugSymbols(8);
  a.initDebugRegions(9);
  Raw r = raw(a);
  EXPECT_EQ(r.u32(0), 5u);
  EXPECT_EQ(r.u32(4), 0x4C000u);
  EXPECT_EQ(r.u32(8), 0x9C000u);
  // ASSERT ends the test on a wrong count, because the reads below index slots up to 11.
  ASSERT_EQ(r.pointers.size(), 12u);
  EXPECT_EQ(r.text(0), "1.2");
  EXPECT_EQ(r.text(1), "zelk21");
  EXPECT_EQ(r.list_size<schema::TileImage>(2), 1u);
  EXPECT_EQ(r.list_size<schema::Binding>(3), 2u);
  EXPECT_EQ(r.list_size<schema::Binding>(4), 3u);
  EXPECT_EQ(r.list_size<schema::Binding>(5), 4u);
  EXPECT_EQ(r.pointers[6].getAs<schema::HostExchange>().getStartupPage(), 77u);
  EXPECT_EQ(r.list_size<schema::EntryPoint>(7), 5u);
  EXPECT_EQ(r.list_size<schema::DeviceConfigWrite>(8), 6u);
  EXPECT_EQ(r.list_size<schema::TileProfilePlan>(9), 7u);
  EXPECT_EQ(r.list_size<schema::DebugSymbol>(10), 8u);
  EXPECT_EQ(r.list_size<schema::DebugRegion>(11), 9u);
}

TEST(SchemaLayoutTest, TileSegmentAndBindingRecords) {
  capnp::MallocMessageBuilder message;
  auto tile = message.initRoot<schema::TileImage>();
  tile.setPhysicalTile(11);
  tile.setOpaqueWord1(12);
  tile.setOpaqueWord2(13);
  tile.setOpaqueWord3(14);
  // The two elements lie inline in the list. Only the first is filled, and a Raw can view a list
  // element just as it views a root.
  auto segment = tile.initSegments(2)[0];
  segment.setTileAddress(0x4C000);
  segment.setMemorySize(0x100);
  segment.setFlags(1);
  segment.initData(3);
  Raw t = raw(tile);
  EXPECT_EQ(t.u32(0), 11u);
  EXPECT_EQ(t.u32(4), 12u);
  EXPECT_EQ(t.u32(8), 13u);
  EXPECT_EQ(t.u32(12), 14u);
  EXPECT_EQ(t.list_size<schema::Segment>(0), 2u);
  Raw s = raw(segment);
  EXPECT_EQ(s.u32(0), 0x4C000u);
  EXPECT_EQ(s.u32(4), 0x100u);
  EXPECT_EQ(s.u32(8), 1u);
  EXPECT_EQ(s.pointers[0].getAs<capnp::Data>().size(), 3u);

  // Calling initRoot again on the same message clears the previous root. The tile and segment
  // checks therefore have to finish before this line, and t and s must not be read after it.
  auto binding = message.initRoot<schema::Binding>();
  binding.setName("profile.cycles");
  binding.setOpaqueText("opaque");
  binding.initOpaqueWords(2);
  auto slice = binding.initSlices(3)[0];
  slice.setPhysicalTile(21);
  slice.setTileAddress(22);
  // The value does not fit 32 bits: low half 0x23, high half 1. A field narrowed to 32 bits would
  // lose the 1 and fail the u64 comparison. The other long fields are tested in the same way.
  slice.setOpaqueLong(0x1'0000'0023);
  slice.setSize(0x2'0000'0024);
  Raw b = raw(binding);
  // Every field of a binding is a pointer, so its data section must be empty.
  EXPECT_EQ(b.data.size(), 0u);
  EXPECT_EQ(b.text(0), "profile.cycles");
  EXPECT_EQ(b.text(1), "opaque");
  EXPECT_EQ(b.list_size<std::uint32_t>(2), 2u);
  EXPECT_EQ(b.list_size<schema::RegionSlice>(3), 3u);
  Raw rs = raw(slice);
  EXPECT_EQ(rs.u32(0), 21u);
  EXPECT_EQ(rs.u32(4), 22u);
  // The two 32-bit fields fill bytes 0 to 7, so the first long field starts at 8 and the second at
  // 16.
  EXPECT_EQ(rs.u64(8), 0x1'0000'0023u);
  EXPECT_EQ(rs.u64(16), 0x2'0000'0024u);
}

// Four small records share one message. Each is filled and checked before the next initRoot
// replaces it.
TEST(SchemaLayoutTest, EntryDebugAndConfigRecords) {
  capnp::MallocMessageBuilder message;
  auto entry = message.initRoot<schema::EntryPoint>();
  entry.setOpaqueWord1(31);
  entry.setOpaqueWord2(32);
  entry.setName("main");
  Raw e = raw(entry);
  EXPECT_EQ(e.u32(0), 31u);
  EXPECT_EQ(e.u32(4), 32u);
  EXPECT_EQ(e.text(0), "main");

  auto symbol = message.initRoot<schema::DebugSymbol>();
  symbol.setValue(41);
  symbol.setName("sym");
  Raw y = raw(symbol);
  EXPECT_EQ(y.u32(0), 41u);
  EXPECT_EQ(y.text(0), "sym");

  auto region = message.initRoot<schema::DebugRegion>();
  // All 32 bits are set. Cap'n Proto stores a field XORed with its default, so reading the same
  // value back raw also shows that the default is 0.
  region.setPhysicalTile(0xFFFFFFFF);
  region.setTileAddress(52);
  region.setSize(53);
  region.setName("region");
  Raw g = raw(region);
  EXPECT_EQ(g.u32(0), 0xFFFFFFFFu);
  EXPECT_EQ(g.u32(4), 52u);
  EXPECT_EQ(g.u32(8), 53u);
  EXPECT_EQ(g.text(0), "region");

  auto write = message.initRoot<schema::DeviceConfigWrite>();
  write.setConfigAddress(0x10);
  write.setValue(61);
  Raw w = raw(write);
  EXPECT_EQ(w.u32(0), 0x10u);
  EXPECT_EQ(w.u32(4), 61u);
}

// Covers the exchange header, its pages, one call and one slice of that call, all inside a single
// root, so the nested builders stay usable throughout.
TEST(SchemaLayoutTest, HostExchangeRecords) {
  capnp::MallocMessageBuilder message;
  auto host = message.initRoot<schema::HostExchange>();
  host.setOpaqueWord1(71);
  host.setStartupPage(72);
  host.setStartupOffset(0x3'0000'0073);
  auto page = host.initPages(1)[0];
  page.setId(74);
  page.setSize(0x4'0000'0075);
  host.initPageIds(2);
  // Left untouched at first, so that the default of the invocation count can be checked before any
  // setter runs.
  auto call = host.initHostCalls(3)[0];
  Raw h = raw(host);
  EXPECT_EQ(h.u32(0), 71u);
  EXPECT_EQ(h.u32(4), 72u);
  EXPECT_EQ(h.u64(8), 0x3'0000'0073u);
  EXPECT_EQ(h.list_size<schema::HostPage>(0), 1u);
  EXPECT_EQ(h.list_size<std::uint32_t>(1), 2u);
  EXPECT_EQ(h.list_size<schema::HostCall>(2), 3u);
  Raw p = raw(page);
  EXPECT_EQ(p.u32(0), 74u);
  // Bytes 4 to 7 are padding: the id ends at byte 4, and the 64-bit size has to start on a
  // multiple of 8.
  EXPECT_EQ(p.u32(4), 0u);
  EXPECT_EQ(p.u64(8), 0x4'0000'0075u);

  // An untouched call stores 0 and reads its default of 1 invocation; the wire holds value ^ 1.
  EXPECT_EQ(raw(call).u32(8), 0u);
  EXPECT_EQ(call.getInvocations(), 1u);
  call.setOpaqueWord1(81);
  call.setOpaqueWord2(82);
  call.setInvocations(7);
  call.setName("call");
  call.initInputSlices(1);
  call.initOutputSlices(2);
  call.initInputBatchEnds(3);
  call.initOutputBatchEnds(4);
  Raw c = raw(call);
  EXPECT_EQ(c.u32(0), 81u);
  EXPECT_EQ(c.u32(4), 82u);
  // Setting 7 puts 7 ^ 1 = 6 on the wire, and the getter applies the same XOR to return 7. Code
  // that reads this word raw has to undo it.
  EXPECT_EQ(c.u32(8), 7u ^ 1u);
  EXPECT_EQ(c.text(0), "call");
  EXPECT_EQ(c.list_size<schema::HostSlice>(1), 1u);
  EXPECT_EQ(c.list_size<schema::HostSlice>(2), 2u);
  EXPECT_EQ(c.list_size<std::uint32_t>(3), 3u);
  EXPECT_EQ(c.list_size<std::uint32_t>(4), 4u);

  // Uses get, not init: a second initInputSlices would replace the list that was just counted.
  auto slice = call.getInputSlices()[0];
  slice.setPage(91);
  slice.setPageOffset(0x5'0000'0092);
  slice.setOpaqueLong(0x6'0000'0093);
  slice.setSize(0x7'0000'0094);
  Raw s = raw(slice);
  EXPECT_EQ(s.u32(0), 91u);
  // Padding again, between the 32-bit page and the 64-bit offset at byte 8.
  EXPECT_EQ(s.u32(4), 0u);
  EXPECT_EQ(s.u64(8), 0x5'0000'0092u);
  EXPECT_EQ(s.u64(16), 0x6'0000'0093u);
  EXPECT_EQ(s.u64(24), 0x7'0000'0094u);
}

// Builds the nested plan, step, metadata and activity first and checks them afterwards, which
// works because they all hang off one root.
TEST(SchemaLayoutTest, ProfileRecords) {
  capnp::MallocMessageBuilder message;
  auto plan = message.initRoot<schema::TileProfilePlan>();
  plan.setPhysicalTile(101);
  auto step = plan.initSteps(2)[0];
  step.setIndex(102);
  step.setPhaseWord(103);
  step.setEpochWord(104);
  step.setKind(schema::ProfileStepKind::KIND3);
  step.setOpaqueWord1(105);
  step.setOpaqueText1("t1");
  step.setOpaqueText2("t2");
  auto metadata = step.initMetadata(3)[0];
  metadata.setKey("k");
  metadata.setValue("v");
  auto activity = step.initActivities(4)[0];
  activity.setKind(schema::ProfileActivityKind::KIND2);
  activity.setOpaqueHalf(0xABCD);
  activity.setOpaqueWord1(106);
  activity.setOpaqueWord2(107);
  activity.setFlag(true);

  Raw p = raw(plan);
  EXPECT_EQ(p.u32(0), 101u);
  EXPECT_EQ(p.list_size<schema::ProfileStepPlan>(0), 2u);
  Raw s = raw(step);
  EXPECT_EQ(s.u32(0), 102u);
  EXPECT_EQ(s.u32(4), 103u);
  EXPECT_EQ(s.u32(8), 104u);
  // Enums are stored as their 16-bit ordinal, so KIND3 reads as 3. The next 32-bit field cannot
  // start at 14 and moves to 16.
  EXPECT_EQ(s.u16(12), 3u);
  EXPECT_EQ(s.u32(16), 105u);
  EXPECT_EQ(s.text(0), "t1");
  EXPECT_EQ(s.text(1), "t2");
  EXPECT_EQ(s.list_size<schema::ProfileMetadata>(2), 3u);
  EXPECT_EQ(s.list_size<schema::ProfileExchangeActivity>(3), 4u);
  Raw m = raw(metadata);
  EXPECT_EQ(m.data.size(), 0u);
  EXPECT_EQ(m.text(0), "k");
  EXPECT_EQ(m.text(1), "v");
  Raw a = raw(activity);
  EXPECT_EQ(a.u16(0), 2u);
  EXPECT_EQ(a.u16(2), 0xABCDu);
  EXPECT_EQ(a.u32(4), 106u);
  EXPECT_EQ(a.u32(8), 107u);
  // Booleans take one bit, and 96 / 8 = 12 with remainder 0 makes this the lowest bit of byte 12.
  // Comparing the whole byte with 1 also requires the other seven bits to be clear.
  EXPECT_EQ(a.at<std::uint8_t>(12), 1u);  // bit 96
}

// Goes through the generated accessors only. No offset is checked, so a moved field in this struct
// would not be noticed here.
TEST(SchemaLayoutTest, CycleSampleIsDeclared) {
  capnp::MallocMessageBuilder message;
  auto sample = message.initRoot<zelk_package::profile_capnp::CycleSample>();
  sample.setCycles(5);
  EXPECT_EQ(sample.asReader().getCycles(), 5u);
}

}  // namespace
