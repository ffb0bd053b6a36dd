// Device tree preparation faults found by fuzz/fdt.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <vector>

#include "boot/kernel/Vesperine.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

namespace {

class VesperineFdtRegression : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(LibInitializeTables(P.TestImageHandle(), P.SystemTable()), EFI_SUCCESS); }
  host::Platform P;
};

// A tree with a sound header whose /chosen "bootargs" property claims a
// length far past the blob: replacing the property fails inside libfdt, the
// failure is only logged, and the preparation reports success with the old,
// broken property and no command line for the kernel. A tree whose
// structure does not hold should be refused (or, when accepted, carry the
// command line).
TEST_F(VesperineFdtRegression, BrokenPropertyLengthIsNotBootedWithoutCommandLine) {
  std::vector<uint8_t> Blob(512);
  ASSERT_EQ(fdt_create_empty_tree(Blob.data(), int(Blob.size())), 0);
  int Chosen = fdt_add_subnode(Blob.data(), 0, "chosen");
  ASSERT_GE(Chosen, 0);
  ASSERT_EQ(fdt_setprop_string(Blob.data(), Chosen, "bootargs", "old"), 0);
  ASSERT_EQ(fdt_pack(Blob.data()), 0);
  Blob.resize(fdt_totalsize(Blob.data()));
  auto *Property = const_cast<struct fdt_property *>(fdt_get_property(Blob.data(), Chosen, "bootargs", nullptr));
  ASSERT_NE(Property, nullptr);
  Property->len = cpu_to_fdt32(0x01000080);
  ASSERT_EQ(fdt_check_header(Blob.data()), 0) << "the header alone looks sound";

  EFI_PHYSICAL_ADDRESS Base = EFI_PHYSICAL_ADDRESS(uintptr_t(Blob.data()));
  const EFI_PHYSICAL_ADDRESS In = Base;
  UINTN Size = Blob.size();
  EFI_STATUS Status = PrepareDeviceTree(0x40000000, "console=ttyAMA0", 0, 0, &Base, &Size, FALSE);
  if (Status == EFI_SUCCESS && Base != In) {
    const void *Fdt = reinterpret_cast<const void *>(uintptr_t(Base));
    int Node = fdt_path_offset(Fdt, "/chosen");
    const char *Args = Node < 0 ? nullptr : static_cast<const char *>(fdt_getprop(Fdt, Node, "bootargs", nullptr));
    EXPECT_TRUE(Args != nullptr && strcmp(Args, "console=ttyAMA0") == 0)
        << "prepared tree reported as success without the command line";
  } else {
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(Base, In);
  }
}

// A sound tree whose header version says 15 (or any older version): the
// header check accepts versions from 2, but the full structure check then
// walks it as an old tree and crashed, and the installed libfdt does not
// convert such trees (fdt_open_into refuses them). Every version below 16
// is refused before the tree is walked, with the version in the message.
TEST_F(VesperineFdtRegression, TreeOlderThanVersion16IsRefusedNotWalked) {
  std::vector<uint8_t> Blob(512);
  ASSERT_EQ(fdt_create_empty_tree(Blob.data(), int(Blob.size())), 0);
  ASSERT_GE(fdt_add_subnode(Blob.data(), 0, "chosen"), 0);
  ASSERT_EQ(fdt_pack(Blob.data()), 0);
  Blob.resize(fdt_totalsize(Blob.data()));
  for (uint32_t Version : {15u, 3u, 2u}) {
    SCOPED_TRACE(Version);
    std::vector<uint8_t> Old = Blob;
    auto *Header = reinterpret_cast<struct fdt_header *>(Old.data());
    Header->version = cpu_to_fdt32(Version);
    Header->last_comp_version = cpu_to_fdt32(2);
    ASSERT_EQ(fdt_check_header(Old.data()), 0) << "the header check takes it";
    EFI_PHYSICAL_ADDRESS Base = EFI_PHYSICAL_ADDRESS(uintptr_t(Old.data()));
    UINTN Size = Old.size();
    P.ClearConsole();
    EXPECT_EQ(PrepareDeviceTree(0x40000000, "console=ttyAMA0", 0, 0, &Base, &Size, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_NE(P.ConsoleText().find("ERROR: Device Tree version " + std::to_string(Version) + " is older than 16"), std::string::npos)
        << P.ConsoleText();
  }
}

}  // namespace
