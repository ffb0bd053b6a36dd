/*
 * Checks the device path helpers against paths assembled byte by byte: reading nodes, measuring,
 * validating within a bound, duplicating, appending and building file paths. PathBytes makes the
 * inputs and the expected results, malformed ones included, and Raw turns a helper's result back
 * into bytes for comparison. Tests that allocate first create a fake::Firmware, which supplies the
 * pool and counts the blocks still live. Results of the helpers are pool blocks the test must free
 * before that count is expected to be zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lib/base/Alloc.h"
#include "lib/base/DevicePathUtil.h"
#include "tests/base/FakeFirmware.h"

namespace {

// Builds raw device path bytes node by node.
struct PathBytes {
  // Path points into this vector, so adding a node can invalidate a pointer taken earlier.
  std::vector<UINT8> Bytes;
  // Length is the whole node with its 4-byte header, stored low byte first: 37 gives the header
  // and 33 fill bytes. A Length below 4 still writes a full header carrying that bad value, which
  // is how malformed nodes are made.
  PathBytes &Node(UINT8 Type, UINT8 SubType, UINT16 Length, UINT8 Fill = 0xA5) {
    Bytes.push_back(Type);
    Bytes.push_back(SubType);
    Bytes.push_back(UINT8(Length));
    Bytes.push_back(UINT8(Length >> 8));
    for (UINT16 Index = 4; Index < Length; Index++) {
      Bytes.push_back(Fill);
    }
    return *this;
  }
  // Closes the whole path; EndInstance closes just one instance, with more to follow.
  PathBytes &End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4); }
  PathBytes &EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, 4); }
  const EFI_DEVICE_PATH_PROTOCOL *Path() const { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data()); }
  UINTN Size() const { return Bytes.size(); }
};

// Copies as many bytes as GetDevicePathSize reports, end node included, so a wrong size shows up
// as a mismatch too.
std::vector<UINT8> Raw(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const UINT8 *Start = reinterpret_cast<const UINT8 *>(Path);
  return std::vector<UINT8>(Start, Start + GetDevicePathSize(Path));
}

TEST(DevicePath, NodeAccessors) {
  PathBytes P;
  P.Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 6).End();
  const EFI_DEVICE_PATH_PROTOCOL *Node = P.Path();
  EXPECT_EQ(HARDWARE_DEVICE_PATH, DevicePathType(Node));
  EXPECT_EQ(HW_PCI_DP, DevicePathSubType(Node));
  EXPECT_EQ(6u, DevicePathNodeLength(Node));
  EXPECT_FALSE(IsDevicePathEnd(Node));
  const EFI_DEVICE_PATH_PROTOCOL *End = NextDevicePathNode(Node);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(Node) + 6, reinterpret_cast<const UINT8 *>(End));
  EXPECT_TRUE(IsDevicePathEnd(End));
  EXPECT_TRUE(IsDevicePathEndType(End));
  EXPECT_FALSE(IsDevicePathEndInstance(End));
  // 6 bytes of node and 4 of end node; the end node counts towards the size.
  EXPECT_EQ(10u, GetDevicePathSize(P.Path()));
  EXPECT_EQ(0u, GetDevicePathSize(nullptr));

  UINT8 Buffer[5] = {};  // odd offset: length written unaligned
  SetDevicePathEndNode(Buffer + 1);
  EXPECT_TRUE(IsDevicePathEnd(Buffer + 1));
  EXPECT_EQ(4u, DevicePathNodeLength(Buffer + 1));
}

// A node length below the 4-byte header cannot advance a walk properly: 0 would loop forever and 1
// to 3 would land inside the header. The helpers therefore treat such a node as the end of the
// path, while validation rejects it.
TEST(DevicePath, ShortNodesEndWalks) {
  for (UINT16 Length = 0; Length < 4; Length++) {
    SCOPED_TRACE(Length);
    PathBytes P;
    P.Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 8);
    // The short node is the last thing in the buffer, so a walk that goes beyond it leaves the
    // vector.
    P.Bytes.insert(P.Bytes.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, UINT8(Length), 0});
    const EFI_DEVICE_PATH_PROTOCOL *Short = NextDevicePathNode(P.Path());
    EXPECT_TRUE(IsDevicePathEnd(Short));
    EXPECT_TRUE(IsDevicePathEndType(Short));
    EXPECT_EQ(Short, NextDevicePathNode(Short));  // never moves backwards or loops forward
    EXPECT_EQ(12u, GetDevicePathSize(P.Path()));  // body of 8 + an end node
    EXPECT_FALSE(IsDevicePathValid(P.Path(), 0));
    // A duplicate is always well formed.
    fake::Firmware F;
    EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(P.Path());
    ASSERT_NE(nullptr, Copy);
    // The copy passes validation where its source failed, so the short node must have become a
    // proper end node: 8 + 4 = 12 bytes.
    EXPECT_TRUE(IsDevicePathValid(Copy, 12));
    FreePool(Copy);
  }
}

// Each case pairs a path with a bound and the expected verdict. A valid path needs node lengths of
// at least 4, end nodes of exactly 4, and a closing end node wholly inside the bound.
TEST(DevicePath, ValidityWithinBound) {
  struct Case {
    const char *What;
    PathBytes Path;
    UINTN MaxSize;  // 0: use the byte count; ~0: no bound
    bool Valid;
  };
  // Builds a path inside an expression, so that each case fits in one push_back.
  auto Make = [](auto Build) {
    PathBytes P;
    Build(P);
    return P;
  };
  std::vector<Case> Cases;
  Cases.push_back({"end only", Make([](PathBytes &P) { P.End(); }), 0, true});
  Cases.push_back({"two nodes", Make([](PathBytes &P) { P.Node(1, 1, 6).Node(3, 11, 37).End(); }), 0, true});
  Cases.push_back({"unbounded", Make([](PathBytes &P) { P.Node(1, 1, 6).End(); }), ~UINTN(0), true});
  Cases.push_back({"two instances", Make([](PathBytes &P) { P.Node(1, 1, 6).EndInstance().Node(2, 1, 12).End(); }), 0, true});
  Cases.push_back({"node 0 long", Make([](PathBytes &P) { P.Node(1, 1, 0); }), 0, false});
  // The padding to 8 bytes leaves room after the node, so its length of 3 is the reason for the
  // refusal and not the bound.
  Cases.push_back({"node 3 long", Make([](PathBytes &P) { P.Node(1, 1, 3); P.Bytes.resize(8); }), 0, false});
  // The path takes 6 + 4 = 10 bytes, so a bound of 9 cuts off the last byte of the end node.
  Cases.push_back({"node past MaxSize", Make([](PathBytes &P) { P.Node(1, 1, 6).End(); }), 9, false});
  // A bound of 6 ends right after the first node; the end node exists in memory but must not be
  // consulted.
  Cases.push_back({"end past MaxSize", Make([](PathBytes &P) { P.Node(1, 1, 6).End(); }), 6, false});
  Cases.push_back({"MaxSize below header", Make([](PathBytes &P) { P.End(); }), 3, false});
  Cases.push_back({"missing end", Make([](PathBytes &P) { P.Node(1, 1, 6).Node(1, 1, 6); }), 0, false});
  Cases.push_back({"end node 5 long", Make([](PathBytes &P) { P.Node(1, 1, 6).Node(0x7F, 0xFF, 5); }), 0, false});
  Cases.push_back({"instance end 8 long", Make([](PathBytes &P) { P.Node(0x7F, 0x01, 8).End(); }), 0, false});
  // 0xFFFF is the largest length the 16-bit field can hold; with the end node the path is 65539
  // bytes, so the running size needs more than 16 bits.
  Cases.push_back({"large node", Make([](PathBytes &P) { P.Node(4, 4, 0xFFFF).End(); }), 0, true});
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // IsDevicePathValid takes 0 as "no bound", while the table uses 0 for the byte count, hence
    // the translation: ~0 becomes 0, 0 becomes the size, and 9 stays 9.
    UINTN Max = C.MaxSize == 0 ? C.Path.Size() : (C.MaxSize == ~UINTN(0) ? 0 : C.MaxSize);
    EXPECT_EQ(C.Valid, bool(IsDevicePathValid(C.Path.Path(), Max)));
  }
  EXPECT_FALSE(IsDevicePathValid(nullptr, 0));
}

// Random bytes checked within their exact heap size: the check reads nothing
// outside (the sanitizer build catches any stray read), and whatever it
// accepts can be walked and duplicated within that size.
TEST(DevicePath, ValidityNeverReadsPastMaxSize) {
  fake::Firmware F;
  // The fixed seed gives the same byte sequences on every run, so a failing round can be repeated.
  std::mt19937 Random(11);
  int Accepted = 0;
  for (int Round = 0; Round < 20000; Round++) {
    // Sizes run from 1 to 40, which includes buffers too small for a single header.
    size_t Size = 1 + Random() % 40;
    std::unique_ptr<UINT8[]> Bytes(new UINT8[Size]);
    // Every 4th byte from the start: a type, subtype and a small length, so
    // that valid paths do occur; node lengths need not fall on that grid.
    for (size_t Index = 0; Index < Size; Index++) {
      UINT32 R = Random();
      switch (Index % 4) {
        // Half of the type bytes are end types; the others are 0 to 4.
        case 0: Bytes[Index] = R % 2 ? END_DEVICE_PATH_TYPE : UINT8(R % 5); break;
        case 1: Bytes[Index] = R % 2 ? END_ENTIRE_DEVICE_PATH_SUBTYPE : END_INSTANCE_DEVICE_PATH_SUBTYPE; break;
        // Low length byte of 0 to 11, so lengths below the 4-byte header occur as well; the zero
        // byte after it keeps the length small.
        case 2: Bytes[Index] = UINT8(R % 12); break;
        default: Bytes[Index] = 0; break;
      }
    }
    const EFI_DEVICE_PATH_PROTOCOL *Path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.get());
    if (IsDevicePathValid(Path, Size)) {
      Accepted++;
      ASSERT_LE(GetDevicePathSize(Path), Size);
      EFI_DEVICE_PATH_PROTOCOL *Copy = DuplicateDevicePath(Path);
      ASSERT_NE(nullptr, Copy);
      ASSERT_EQ(0, std::memcmp(Copy, Path, GetDevicePathSize(Path)));
      FreePool(Copy);
    }
  }
  // Guards the checks inside the branch: if hardly any input were accepted, the test would pass
  // without having exercised them.
  EXPECT_GT(Accepted, 100);
}

// Covers the append helpers with both arguments, with either one missing and with none. A missing
// path counts as empty, and results carry a single final end node.
TEST(DevicePath, AppendForms) {
  fake::Firmware F;
  PathBytes A, B, N;
  A.Node(1, 1, 6, 0x11).End();
  B.Node(3, 11, 8, 0x22).End();
  N.Node(4, 4, 10, 0x33);

  EFI_DEVICE_PATH_PROTOCOL *AB = AppendDevicePath(A.Path(), B.Path());
  PathBytes Want;
  Want.Node(1, 1, 6, 0x11).Node(3, 11, 8, 0x22).End();
  EXPECT_EQ(Want.Bytes, Raw(AB));

  EFI_DEVICE_PATH_PROTOCOL *OnlyA = AppendDevicePath(A.Path(), nullptr);
  EXPECT_EQ(A.Bytes, Raw(OnlyA));
  EFI_DEVICE_PATH_PROTOCOL *OnlyB = AppendDevicePath(nullptr, B.Path());
  EXPECT_EQ(B.Bytes, Raw(OnlyB));
  EFI_DEVICE_PATH_PROTOCOL *Empty = AppendDevicePath(nullptr, nullptr);
  PathBytes EndOnly;
  EndOnly.End();
  // Two missing paths still give an allocated path, made of the end node alone.
  EXPECT_EQ(EndOnly.Bytes, Raw(Empty));

  EFI_DEVICE_PATH_PROTOCOL *WithNode = AppendDevicePathNode(A.Path(), reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(N.Bytes.data()));
  PathBytes WantNode;
  WantNode.Node(1, 1, 6, 0x11).Node(4, 4, 10, 0x33).End();
  EXPECT_EQ(WantNode.Bytes, Raw(WithNode));
  EFI_DEVICE_PATH_PROTOCOL *NodeOnly = AppendDevicePathNode(nullptr, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(N.Bytes.data()));
  PathBytes WantNodeOnly;
  WantNodeOnly.Node(4, 4, 10, 0x33).End();
  EXPECT_EQ(WantNodeOnly.Bytes, Raw(NodeOnly));
  EFI_DEVICE_PATH_PROTOCOL *NoNode = AppendDevicePathNode(A.Path(), nullptr);
  EXPECT_EQ(A.Bytes, Raw(NoNode));
  // The length field says 2, less than the header, so the node cannot be copied and the result is
  // null.
  UINT8 ShortNode[4] = {4, 4, 2, 0};
  EXPECT_EQ(nullptr, AppendDevicePathNode(A.Path(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(ShortNode)));

  EFI_DEVICE_PATH_PROTOCOL *Multi = AppendDevicePathInstance(A.Path(), B.Path());
  PathBytes WantMulti;
  // The end node of the first path turns into an instance end, and the second path follows with
  // its own final end.
  WantMulti.Node(1, 1, 6, 0x11).EndInstance().Node(3, 11, 8, 0x22).End();
  EXPECT_EQ(WantMulti.Bytes, Raw(Multi));
  EXPECT_TRUE(IsDevicePathValid(Multi, WantMulti.Size()));
  EFI_DEVICE_PATH_PROTOCOL *MultiFromNull = AppendDevicePathInstance(nullptr, B.Path());
  // With no path before it, the instance is returned alone, without a leading instance end.
  EXPECT_EQ(B.Bytes, Raw(MultiFromNull));

  for (EFI_DEVICE_PATH_PROTOCOL *P : {AB, OnlyA, OnlyB, Empty, WithNode, NodeOnly, NoNode, Multi, MultiFromNull}) {
    FreePool(P);
  }
  // Freeing the nine results must empty the pool, which shows that the helpers kept no
  // intermediate block.
  EXPECT_EQ(0u, F.LivePoolBlocks());

  // Makes the next allocation fail; the helper must report that as null.
  F.FailAllocation(1);
  EXPECT_EQ(nullptr, AppendDevicePath(A.Path(), B.Path()));
}

TEST(DevicePath, CreateNodeAndFilePaths) {
  fake::Firmware F;
  EFI_DEVICE_PATH_PROTOCOL *Node = CreateDeviceNode(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 20);
  ASSERT_NE(nullptr, Node);
  EXPECT_EQ(20u, DevicePathNodeLength(Node));
  EXPECT_EQ(HW_VENDOR_DP, DevicePathSubType(Node));
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Node);
  for (int Index = 4; Index < 20; Index++) {
    // FakeAllocatePool fills blocks with 0xAF, so zeros here prove that CreateDeviceNode cleared
    // the body.
    EXPECT_EQ(0, Bytes[Index]);
  }
  FreePool(Node);
  // 3 is less than the node header, so no node is made.
  EXPECT_EQ(nullptr, CreateDeviceNode(1, 1, 3));

  EFI_DEVICE_PATH_PROTOCOL *File = FileDevicePathFromText(u"\\EFI\\Image");
  ASSERT_NE(nullptr, File);
  EXPECT_EQ(MEDIA_DEVICE_PATH, DevicePathType(File));
  EXPECT_EQ(MEDIA_FILEPATH_DP, DevicePathSubType(File));
  // Ten characters and the terminator take 11 * 2 = 22 bytes after the 4-byte header; the end node
  // brings the path to 30.
  EXPECT_EQ(4u + 22u, DevicePathNodeLength(File));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<UINT8 *>(File) + 4, u"\\EFI\\Image", 22));
  EXPECT_TRUE(IsDevicePathValid(File, 30));

  // A name too long for one node is refused.
  std::u16string Long(40000, u'a');
  // 40000 characters need over 80000 bytes, beyond the 65535 a node length can express.
  EXPECT_EQ(nullptr, FileDevicePathFromText(Long.c_str()));

  // With a device: its path, then the file node.
  PathBytes Device;
  Device.Node(1, 1, 6, 0x44).End();
  int HandleToken = 0;
  // Any distinct address serves as a handle, because the fake merely looks it up as a key.
  EFI_HANDLE Handle = &HandleToken;
  F.Install(Handle, gEfiDevicePathProtocolGuid, Device.Bytes.data());
  // The installed pointer itself comes back, not a copy, so it must not be freed.
  EXPECT_EQ(Device.Path(), DevicePathFromHandle(Handle));
  EFI_DEVICE_PATH_PROTOCOL *Full = FileDevicePath(Handle, u"\\EFI\\Image");
  ASSERT_NE(nullptr, Full);
  // Device node 6, file node 22 + 4 = 26, end node 4: the device path's own end node is dropped
  // where the two are joined.
  EXPECT_EQ(6u + 26u + 4u, GetDevicePathSize(Full));
  EXPECT_EQ(0, std::memcmp(Full, Device.Bytes.data(), 6));
  EXPECT_EQ(0, std::memcmp(reinterpret_cast<UINT8 *>(Full) + 6, File, 26));
  int Other = 0;
  EXPECT_EQ(nullptr, DevicePathFromHandle(&Other));
  EFI_DEVICE_PATH_PROTOCOL *NoDevice = FileDevicePath(&Other, u"x");
  // A handle without a device path leaves the file node alone: header 4, "x" with terminator 4,
  // end node 4.
  EXPECT_EQ(4u + 4u + 4u, GetDevicePathSize(NoDevice));
  FreePool(File);
  FreePool(Full);
  FreePool(NoDevice);
  EXPECT_EQ(0u, F.LivePoolBlocks());
}

}  // namespace
