// Kernel files from outside, booted: the bytes are put in RAM and named by
// a memory-mapped device path node, as a firmware that preloaded them
// would; the RAM disk likewise; the device tree is a small sound one. The
// boot runs to the kernel jump (caught by the harness) or is refused.
//
// After a jump the hand-off must be what the arm64 boot protocol asks for:
// the entry a whole 2 MiB boundary plus the text offset (the one of a
// usable arm64 header, 0x80000 otherwise; past the 64-byte header for a
// uImage), the kernel's bytes there, x0 a sound device tree, and the RAM
// disk (past its uImage header if it has one) where the tree's /chosen
// says. A refused boot must give back every page and pool byte it took.
// Either way the machine is taken back to boot services and the pages of
// the boot freed for the next input.
//
// Input (FuzzedDataProvider): flags (bit 0: the arm64 magic put at byte 56;
// bit 1: the image size field set; bit 2: the text offset field set; bit 3:
// the uImage magic put at byte 0; bit 4: a RAM disk; bit 5: its uImage
// magic; bit 6: the memory-mapped node's range cut short by up to 255
// bytes), the size and offset fields, the kernel's bytes, the RAM disk's.
// FUZZ_VERBOSE in the environment prints whether each input jumped.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/kernel/Vesperine.h"
#include "boot/kernel/VesperineSettings.h"
#include "fuzz/FuzzSupport.h"
#include "lib/uefi/DevicePath.h"
#include "platform/devices/BoardHost.h"

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr uint64_t kRamBase = 0x40000000;
constexpr uint8_t kUImageMagic[4] = {0x27, 0x05, 0x19, 0x56};

uint64_t Get64(const std::vector<uint8_t> &B, size_t At) {
  uint64_t V;
  memcpy(&V, &B[At], 8);
  return V;
}

bool IsUImage(const std::vector<uint8_t> &B) { return B.size() >= 64 && memcmp(B.data(), kUImageMagic, 4) == 0; }

// Where the kernel must start within its 2 MiB region.
uint64_t ExpectedTextOffset(const std::vector<uint8_t> &K) {
  if (IsUImage(K)) {
    return PcdKernelTextOffset;
  }
  if (K.size() < 64 || memcmp(&K[56], "ARM\x64", 4) != 0 || Get64(K, 16) == 0) {
    return PcdKernelTextOffset;
  }
  uint64_t Offset = Get64(K, 8);
  return Offset < PcdKernelAlignment && Offset % 4096 == 0 ? Offset : PcdKernelTextOffset;
}

// The file in RAM pages of its own and a memory-mapped path to it.
struct InRam {
  EFI_PHYSICAL_ADDRESS Base = 0;
  UINTN Pages = 0;
  std::vector<uint8_t> Path;
  InRam(const std::vector<uint8_t> &Bytes, size_t Cut) {
    Pages = (Bytes.size() + 4095) / 4096 + 1;
    if (EFI_ERROR(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, Pages, &Base))) {
      fuzz::Fail("no RAM for the file");
    }
    if (!Bytes.empty()) {
      memcpy(reinterpret_cast<void *>(UINTN(Base)), Bytes.data(), Bytes.size());
    }
    uint64_t End = Base + (Cut < Bytes.size() ? Bytes.size() - Cut : 0);
    uint8_t Node[24] = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, 24, 0};
    uint32_t Type = EfiBootServicesData;
    memcpy(Node + 4, &Type, 4);
    memcpy(Node + 8, &Base, 8);
    memcpy(Node + 16, &End, 8);
    Path.assign(Node, Node + 24);
    Path.insert(Path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  }
  ~InRam() { gBS->FreePages(Base, Pages); }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()); }
};

std::vector<uint8_t> SmallTree() {
  std::vector<uint8_t> Tree(1024);
  if (fdt_create_empty_tree(Tree.data(), int(Tree.size())) != 0 ||
      fdt_setprop_u32(Tree.data(), 0, "#address-cells", 2) != 0 || fdt_setprop_u32(Tree.data(), 0, "#size-cells", 2) != 0 ||
      fdt_add_subnode(Tree.data(), 0, "chosen") < 0) {
    fuzz::Fail("cannot build the device tree");
  }
  fdt_pack(Tree.data());
  Tree.resize(fdt_totalsize(Tree.data()));
  return Tree;
}

uint64_t ChosenU64(const void *Fdt, const char *Name) {
  int Chosen = fdt_path_offset(Fdt, "/chosen");
  int Length = 0;
  const void *Value = Chosen < 0 ? nullptr : fdt_getprop(Fdt, Chosen, Name, &Length);
  if (Value == nullptr || (Length != 8 && Length != 4)) {
    fuzz::Fail(std::string("the device tree has no ") + Name);
  }
  if (Length == 4) {
    uint32_t V;
    memcpy(&V, Value, 4);
    return fdt32_to_cpu(V);
  }
  uint64_t V;
  memcpy(&V, Value, 8);
  return fdt64_to_cpu(V);
}

void CheckHandOff(const host::KernelHandOff &Hand, const std::vector<uint8_t> &Kernel, const std::vector<uint8_t> *Initrd) {
  bool UImage = IsUImage(Kernel);
  uint64_t Skip = UImage ? 64 : 0;
  uint64_t Base = Hand.Entry - Skip;
  if (Base % PcdKernelAlignment != ExpectedTextOffset(Kernel)) {
    fuzz::Fail("the kernel starts at offset " + std::to_string(Base % PcdKernelAlignment) + " of its 2 MiB region");
  }
  if (Base < kRamBase || memcmp(reinterpret_cast<const void *>(UINTN(Base)), Kernel.data(), Kernel.size()) != 0) {
    fuzz::Fail("the kernel's bytes are not at the entry");
  }
  const void *Fdt = reinterpret_cast<const void *>(UINTN(Hand.X[0]));
  if (Hand.X[0] < kRamBase || fdt_check_header(Fdt) != 0) {
    fuzz::Fail("x0 is no device tree");
  }
  // A RAM disk that is only a uImage header is empty: the kernel gets none.
  if (Initrd != nullptr && Initrd->size() > (IsUImage(*Initrd) ? 64u : 0u)) {
    uint64_t Start = ChosenU64(Fdt, "linux,initrd-start"), End = ChosenU64(Fdt, "linux,initrd-end");
    uint64_t Header = IsUImage(*Initrd) ? 64 : 0;
    if (End - Start != Initrd->size() - Header ||
        memcmp(reinterpret_cast<const void *>(UINTN(Start)), Initrd->data() + Header, Initrd->size() - Header) != 0) {
      fuzz::Fail("the RAM disk is not where the device tree says");
    }
  }
}

// The files of the boot now running, and the image entry that boots them.
struct {
  EFI_DEVICE_PATH_PROTOCOL *Kernel, *Initrd, *Tree;
} gBoot;

EFI_STATUS EFIAPI Unload(EFI_HANDLE) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI BootEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  return BootLinuxWithFdt(kRamBase, gBoot.Kernel, gBoot.Initrd, gBoot.Tree, "console=ttyAMA0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  host::Platform &P = fuzz::BeginInput();
  FuzzedDataProvider In(Data, Size);
  const uint8_t Flags = In.ConsumeIntegral<uint8_t>();
  const uint64_t ImageSize = In.ConsumeIntegral<uint32_t>();
  const uint64_t TextOffset = In.ConsumeBool() ? 0 : In.ConsumeIntegralInRange<uint64_t>(0, 0x400000);
  const size_t Cut = (Flags & 0x40) ? In.ConsumeIntegral<uint8_t>() : 0;
  std::vector<uint8_t> Kernel = In.ConsumeBytes<uint8_t>(In.ConsumeIntegralInRange<size_t>(0, 0x10000));
  std::vector<uint8_t> Initrd = In.ConsumeRemainingBytes<uint8_t>();
  if (Kernel.size() >= 64) {
    if (Flags & 1) {
      memcpy(&Kernel[56], "ARM\x64", 4);
    }
    if (Flags & 2) {
      memcpy(&Kernel[16], &ImageSize, 8);
    }
    if (Flags & 4) {
      memcpy(&Kernel[8], &TextOffset, 8);
    }
    if (Flags & 8) {
      memcpy(Kernel.data(), kUImageMagic, 4);
    }
  }
  if ((Flags & 0x20) && Initrd.size() >= 64) {
    memcpy(Initrd.data(), kUImageMagic, 4);
  }
  const bool WithInitrd = (Flags & 0x10) != 0;

  {
    host::HostBoard Board(P);
    std::vector<uint8_t> Tree = SmallTree();
    InRam KernelFile(Kernel, Cut), InitrdFile(Initrd, 0), TreeFile(Tree, 0);
    const std::vector<uint8_t> Loaded(Kernel.begin(), Kernel.end() - long(std::min(Cut, Kernel.size())));
    auto Before = P.PageReport();
    gBoot = {KernelFile.DevicePath(), WithInitrd ? InitrdFile.DevicePath() : nullptr, TreeFile.DevicePath()};
    EFI_HANDLE Image = P.RegisterImage(BootEntry);
    P.LoadedImage(Image)->Unload = Unload;  // so that the harness can take the started image away
    EFI_STATUS Status = EFI_SUCCESS;
    bool Jumped = P.StartImageCatchingJump(Image, Status);
    if (getenv("FUZZ_VERBOSE") != nullptr) {
      fprintf(stderr, "kernel of %zu bytes: %s (status %zx)\n", Loaded.size(), Jumped ? "jumped" : "refused", size_t(Status));
    }
    if (Jumped) {
      P.ResumeBootServices();
      CheckHandOff(Board.HandOff(), Loaded, WithInitrd ? &Initrd : nullptr);
      fuzz::FreeNewPages(Before, P.PageReport());
    } else if (!EFI_ERROR(Status)) {
      fuzz::Fail("the boot returned success without a jump");
    } else if (P.PageReport() != Before) {
      fuzz::Fail("a refused boot kept pages: " + P.PageReport().back());
    }
    if (P.UnloadImage(Image) != EFI_SUCCESS) {
      fuzz::Fail("the boot image does not unload");
    }
  }
  fuzz::EndInput();
  return 0;
}
