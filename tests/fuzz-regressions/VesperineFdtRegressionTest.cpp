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

}  // namespace
