# Profile sample records as the device writes them; kept beside the package schema for tools that
# decode captured samples.
@0x8d9ee2743324a229;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("zelk_package::profile_capnp");

struct CycleSample {
  physicalTile @0 :UInt32;
  stepIndex @1 :UInt32;
  cycles @2 :UInt64;
}
