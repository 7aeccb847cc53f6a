# Wire schema of an application package. Field order fixes every data offset and pointer index:
# readers of older and newer packages depend on them, so add fields only at the end of a struct.
@0xc7612646fd3e4ee6;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zelk_package::application_capnp");

struct Application {
  formatVersion @0 :UInt32;     # bytes 0-3
  tileMemoryBase @1 :UInt32;    # bytes 4-7
  tileMemorySize @2 :UInt32;    # bytes 8-11
  compilerVersion @3 :Text;     # pointer 0
  target @4 :Text;              # pointer 1
  tiles @5 :List(TileImage);    # pointer 2
  inputs @6 :List(Binding);     # pointer 3
  outputs @7 :List(Binding);    # pointer 4
  weights @8 :List(Binding);    # pointer 5
  hostExchange @9 :HostExchange;                   # pointer 6
  entryPoints @10 :List(EntryPoint);               # pointer 7
  deviceConfigWrites @11 :List(DeviceConfigWrite); # pointer 8
  profileTiles @12 :List(TileProfilePlan);         # pointer 9
  debugSymbols @13 :List(DebugSymbol);             # pointer 10
  debugRegions @14 :List(DebugRegion);             # pointer 11
}

struct TileImage {
  physicalTile @0 :UInt32;      # bytes 0-3
  opaqueWord1 @1 :UInt32;       # bytes 4-7
  opaqueWord2 @2 :UInt32;       # bytes 8-11
  opaqueWord3 @3 :UInt32;       # bytes 12-15
  segments @4 :List(Segment);   # pointer 0
}

struct Segment {
  tileAddress @0 :UInt32;       # bytes 0-3
  memorySize @1 :UInt32;        # bytes 4-7
  flags @2 :UInt32;             # bytes 8-11; bit 0 marks code
  data @3 :Data;                # pointer 0
}

struct Binding {
  name @0 :Text;                     # pointer 0
  opaqueText @1 :Text;               # pointer 1
  opaqueWords @2 :List(UInt32);      # pointer 2
  slices @3 :List(RegionSlice);      # pointer 3
}

struct RegionSlice {
  physicalTile @0 :UInt32;      # bytes 0-3
  tileAddress @1 :UInt32;       # bytes 4-7
  opaqueLong @2 :UInt64;        # bytes 8-15
  size @3 :UInt64;              # bytes 16-23
}

struct EntryPoint {
  opaqueWord1 @0 :UInt32;       # bytes 0-3
  opaqueWord2 @1 :UInt32;       # bytes 4-7
  name @2 :Text;                # pointer 0
}

struct DebugSymbol {
  value @0 :UInt32;             # bytes 0-3
  name @1 :Text;                # pointer 0
}

struct DebugRegion {
  physicalTile @0 :UInt32;      # bytes 0-3; 0xFFFFFFFF: no tile
  tileAddress @1 :UInt32;       # bytes 4-7
  size @2 :UInt32;              # bytes 8-11
  name @3 :Text;                # pointer 0
}

struct DeviceConfigWrite {
  configAddress @0 :UInt32;     # bytes 0-3
  value @1 :UInt32;             # bytes 4-7
}

struct HostExchange {
  opaqueWord1 @0 :UInt32;          # bytes 0-3
  startupPage @1 :UInt32;          # bytes 4-7
  startupOffset @2 :UInt64;        # bytes 8-15
  pages @3 :List(HostPage);        # pointer 0
  pageIds @4 :List(UInt32);        # pointer 1
  hostCalls @5 :List(HostCall);    # pointer 2
}

struct HostPage {
  id @0 :UInt32;                # bytes 0-3 (bytes 4-7 unused)
  size @1 :UInt64;              # bytes 8-15
}

struct HostSlice {
  page @0 :UInt32;              # bytes 0-3 (bytes 4-7 unused)
  pageOffset @1 :UInt64;        # bytes 8-15
  opaqueLong @2 :UInt64;        # bytes 16-23
  size @3 :UInt64;              # bytes 24-31
}

struct HostCall {
  opaqueWord1 @0 :UInt32;            # bytes 0-3
  opaqueWord2 @1 :UInt32;            # bytes 4-7
  invocations @2 :UInt32 = 1;        # bytes 8-11, stored XOR 1
  name @3 :Text;                     # pointer 0
  inputSlices @4 :List(HostSlice);   # pointer 1
  outputSlices @5 :List(HostSlice);  # pointer 2
  inputBatchEnds @6 :List(UInt32);   # pointer 3
  outputBatchEnds @7 :List(UInt32);  # pointer 4
}

struct TileProfilePlan {
  physicalTile @0 :UInt32;                # bytes 0-3
  steps @1 :List(ProfileStepPlan);        # pointer 0
}

enum ProfileStepKind {
  kind0 @0;
  kind1 @1;
  kind2 @2;
  kind3 @3;
}

struct ProfileStepPlan {
  index @0 :UInt32;                               # bytes 0-3
  phaseWord @1 :UInt32;                           # bytes 4-7
  epochWord @2 :UInt32;                           # bytes 8-11
  kind @3 :ProfileStepKind;                       # bytes 12-13
  opaqueWord1 @4 :UInt32;                         # bytes 16-19
  opaqueText1 @5 :Text;                           # pointer 0
  opaqueText2 @6 :Text;                           # pointer 1
  metadata @7 :List(ProfileMetadata);             # pointer 2
  activities @8 :List(ProfileExchangeActivity);   # pointer 3
}

struct ProfileMetadata {
  key @0 :Text;                 # pointer 0
  value @1 :Text;               # pointer 1
}

enum ProfileActivityKind {
  kind0 @0;
  kind1 @1;
  kind2 @2;
}

struct ProfileExchangeActivity {
  kind @0 :ProfileActivityKind;   # bytes 0-1
  opaqueHalf @1 :UInt16;          # bytes 2-3
  opaqueWord1 @2 :UInt32;         # bytes 4-7
  opaqueWord2 @3 :UInt32;         # bytes 8-11
  flag @4 :Bool;                  # bit 96 (byte 12, bit 0)
}
