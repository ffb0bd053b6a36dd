// The handle database: install and uninstall (single and multiple), open
// records, searches, protocol notifications and the driver model.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/DriverBinding.h"
#include "platform/core/Platform.h"

namespace {

// The GUIDs differ only in the last byte of Data4, which is 1, 2 or 3, so a test can tell which
// one it was given by looking at Data4[7].
EFI_GUID GuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
EFI_GUID GuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
EFI_GUID GuidC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

// gtest builds a fresh fixture for each test, so handles and records from one test do not reach
// the next. Bs is initialised from P and therefore has to stay declared after it.
class HandlesTest : public ::testing::Test {
 protected:
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  // Only the addresses of these serve as interface pointers. The tests compare pointers and do not
  // read the values.
  int IfaceA = 1, IfaceB = 2, IfaceC = 3;

  // A violation still on record at the end fails the test, even when all its own checks passed. A
  // test that provokes one on purpose has to call ClearViolations before it returns.
  void TearDown() override {
    auto V = P.Violations();
    // V.front() would be undefined on an empty list, but gtest evaluates the streamed message only
    // when the check fails, which is when V has an entry.
    EXPECT_TRUE(V.empty()) << V.front();
  }
};

TEST_F(HandlesTest, InstallHandleLocateUninstall) {
  // A null handle asks the install call for a new handle, which it writes back into H.
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&H, &GuidA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  // A handle carries at most one interface per GUID, so a second GuidA is refused even though the
  // pointer is a different one.
  EXPECT_EQ(Bs->InstallProtocolInterface(&H, &GuidA, EFI_NATIVE_INTERFACE, &IfaceB), EFI_INVALID_PARAMETER);
  VOID *Got = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(H, &GuidA, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &IfaceA);
  // UNSUPPORTED means that the handle is valid but lacks the protocol. Once the handle itself is
  // gone, the same call gives INVALID_PARAMETER, as checked further down.
  EXPECT_EQ(Bs->HandleProtocol(H, &GuidB, &Got), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->LocateProtocol(&GuidA, nullptr, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &IfaceA);
  // Size goes in as the room available and comes out as the room needed. Zero with no buffer is a
  // pure size query, answered with one handle's worth because only H carries GuidA.
  UINTN Size = 0;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &GuidA, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  EFI_HANDLE Buf[2];
  Size = sizeof Buf;
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &GuidA, nullptr, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Buf[0], H);
  // Uninstalling needs the very pointer that was installed. The mismatch changes nothing, which is
  // why the next call can still remove &IfaceA.
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, &GuidA, &IfaceB), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, &GuidA, &IfaceA), EFI_SUCCESS);
  // The last protocol took the handle with it.
  EXPECT_EQ(Bs->HandleProtocol(H, &GuidA, &Got), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->LocateProtocol(&GuidA, nullptr, &Got), EFI_NOT_FOUND);
  // Got held &IfaceA after the last successful lookup, so null here shows that a failure does not
  // leave the old pointer behind.
  EXPECT_EQ(Got, nullptr);
}

// The variadic calls take pairs of GUID and interface, ended by a nullptr in the place of the next
// GUID.
TEST_F(HandlesTest, InstallMultipleIsAllOrNone) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &GuidA, &IfaceA, nullptr), EFI_SUCCESS);
  // GuidA is already there: nothing of the second call may stay.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &GuidB, &IfaceB, &GuidA, &IfaceA, nullptr),
            EFI_INVALID_PARAMETER);
  VOID *Got;
  // The GuidB pair came first and was valid by itself, so its absence proves a rollback. H
  // survives because it still has GuidA.
  EXPECT_EQ(Bs->HandleProtocol(H, &GuidB, &Got), EFI_UNSUPPORTED);
  // A new handle whose second pair fails is not created at all.
  EFI_HANDLE New = nullptr;
  // Comparing the number of all handles catches one that stayed in the database although New was
  // left null.
  UINTN Before = 0, After = 0;
  EFI_HANDLE *List;
  Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Before, &List);
  // LocateHandleBuffer allocates the list from pool and the caller owns it. Only the count is of
  // interest here.
  Bs->FreePool(List);
  // The first pair would create the handle, and the second fails on it because GuidC would then be
  // there twice.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&New, &GuidC, &IfaceC, &GuidC, &IfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(New, nullptr);
  Bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &After, &List);
  Bs->FreePool(List);
  EXPECT_EQ(Before, After);
  // Uninstall multiple: one wrong pair puts the others back.
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &GuidB, &IfaceB, nullptr), EFI_SUCCESS);
  // GuidA matches, but GuidB was installed with &IfaceB rather than &IfaceC. The multiple form
  // reports INVALID_PARAMETER, where the single uninstall gives NOT_FOUND for the same mismatch.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &GuidA, &IfaceA, &GuidB, &IfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->HandleProtocol(H, &GuidA, &Got), EFI_SUCCESS);
  // H carries exactly these two protocols by now, so removing both deletes the handle as well.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &GuidA, &IfaceA, &GuidB, &IfaceB, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->HandleProtocol(H, &GuidA, &Got), EFI_INVALID_PARAMETER);
}

TEST_F(HandlesTest, DuplicateDevicePathIsRefused) {
  // A node is found by adding the previous node's length, so the parts must lie back to back. The
  // first length of 8 is the 4-byte header plus Data, and the end node is a bare header of 4.
  struct {
    EFI_DEVICE_PATH_PROTOCOL Node;
    UINT8 Data[4];
    EFI_DEVICE_PATH_PROTOCOL End;
  } Path = {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {8, 0}}, {1, 2, 3, 4}, {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}}};
  // Copy has the same bytes at another address, so the refusal below shows that device paths are
  // compared by content and not by pointer.
  auto Copy = Path;
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H1, &gEfiDevicePathProtocolGuid, &Path, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H2, &gEfiDevicePathProtocolGuid, &Copy, nullptr),
            EFI_ALREADY_STARTED);
  // LocateDevicePath finds the handle and steps past what matched.
  struct {
    // Longer repeats the whole vendor node, data included, and puts an empty file node before the
    // end, so the path installed on H1 is a prefix of it.
    decltype(Path.Node) Node;
    UINT8 Data[4];
    EFI_DEVICE_PATH_PROTOCOL File;
    EFI_DEVICE_PATH_PROTOCOL End;
  } Longer = {Path.Node, {1, 2, 3, 4}, {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {4, 0}}, Path.End};
  // Rest is both input and output: it goes in as the full path and comes out moved by the 8
  // matched bytes, at the first node that H1 does not cover.
  EFI_DEVICE_PATH_PROTOCOL *Rest = &Longer.Node;
  EFI_HANDLE Found = nullptr;
  EXPECT_EQ(Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, H1);
  EXPECT_EQ(Rest, &Longer.File);
  // A malformed path (node length 2) is refused, not walked.
  UINT8 Bad[8] = {1, 1, 2, 0, 0x7F, 0xFF, 4, 0};
  // A length below the 4-byte header is impossible for a node. Stepping by 2 would land inside the
  // same header and read its length bytes as a type.
  Rest = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bad);
  EXPECT_EQ(Bs->LocateDevicePath(&gEfiDevicePathProtocolGuid, &Rest, &Found), EFI_INVALID_PARAMETER);
  // Path is a local, while P lives until after TearDown, so the protocol is removed before its
  // storage goes away.
  Bs->UninstallProtocolInterface(H1, &gEfiDevicePathProtocolGuid, &Path);
}

// Controller carries the protocol being opened, Agent and Agent2 compete as openers, and Child
// plays a device made by a driver. The protocols on the last three serve only to bring their
// handles into being.
TEST_F(HandlesTest, OpenProtocolRecordsAndRules) {
  EFI_HANDLE Controller = nullptr, Agent = nullptr, Agent2 = nullptr, Child = nullptr;
  Bs->InstallProtocolInterface(&Controller, &GuidA, EFI_NATIVE_INTERFACE, &IfaceA);
  Bs->InstallProtocolInterface(&Agent, &GuidB, EFI_NATIVE_INTERFACE, &IfaceB);
  Bs->InstallProtocolInterface(&Agent2, &GuidB, EFI_NATIVE_INTERFACE, &IfaceB);
  Bs->InstallProtocolInterface(&Child, &GuidC, EFI_NATIVE_INTERFACE, &IfaceC);
  VOID *I = nullptr;
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(I, &IfaceA);
  // Cleared so that the check below proves that the refused call itself wrote the pointer.
  I = nullptr;
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(I, &IfaceA);  // handed out with ALREADY_STARTED as well
  // One BY_DRIVER holder is allowed at a time. Asking again as the same agent gives
  // ALREADY_STARTED, while another agent gets ACCESS_DENIED.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent2, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_ACCESS_DENIED);
  // A child record may stand beside the BY_DRIVER record of the same agent. It differs in its
  // controller handle, which names the child.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent, Controller, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER);  // a controller is not its own child
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // The test mode only asks whether the protocol is there, so no interface pointer is needed.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, nullptr, Agent2, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidB, nullptr, Agent2, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_UNSUPPORTED);
  // 0x40 is the bit just above EFI_OPEN_PROTOCOL_EXCLUSIVE, 0x20, and names no open mode.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent2, nullptr, 0x40), EFI_INVALID_PARAMETER);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Info = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs->OpenProtocolInformation(Controller, &GuidA, &Info, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);  // BY_DRIVER, BY_CHILD_CONTROLLER, GET (twice: one record, count 2); TEST leaves none
  // The records come back in the order in which they were first opened.
  EXPECT_EQ(Info[0].AgentHandle, Agent);
  EXPECT_EQ(Info[0].ControllerHandle, Controller);
  EXPECT_EQ(Info[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(Info[1].ControllerHandle, Child);
  EXPECT_EQ(Info[1].Attributes, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  EXPECT_EQ(Info[2].AgentHandle, Agent2);
  EXPECT_EQ(Info[2].OpenCount, 2u);
  Bs->FreePool(Info);

  // Agent and controller handle together select what is closed. Passing Child removes only the
  // child record, so a repeat finds nothing while the BY_DRIVER record is still there for the
  // close after it.
  EXPECT_EQ(Bs->CloseProtocol(Controller, &GuidA, Agent, Child), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseProtocol(Controller, &GuidA, Agent, Child), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Controller, &GuidA, Agent, Controller), EFI_SUCCESS);
  // The same request was denied to Agent2 above. It succeeds now because Agent has given up its
  // BY_DRIVER record.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent2, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // Exclusive takes it over from the BY_DRIVER holder only through its
  // Stop; an agent with no driver binding cannot be stopped.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  // Keeps whatever these deliberate refusals may have recorded from failing the test in TearDown.
  P.ClearViolations();
}

TEST_F(HandlesTest, ProtocolsPerHandleAndLocateHandleBuffer) {
  EFI_HANDLE H = nullptr;
  Bs->InstallMultipleProtocolInterfaces(&H, &GuidA, &IfaceA, &GuidB, &IfaceB, nullptr);
  EFI_GUID **Guids = nullptr;
  UINTN N = 0;
  ASSERT_EQ(Bs->ProtocolsPerHandle(H, &Guids, &N), EFI_SUCCESS);
  ASSERT_EQ(N, 2u);
  // The GUIDs are listed in the order of installation.
  EXPECT_EQ(Guids[0]->Data4[7], 1);
  EXPECT_EQ(Guids[1]->Data4[7], 2);
  Bs->FreePool(Guids);
  EFI_HANDLE *List = nullptr;
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &GuidC, nullptr, &N, &List), EFI_NOT_FOUND);
  EXPECT_EQ(List, nullptr);
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &GuidB, nullptr, &N, &List), EFI_SUCCESS);
  EXPECT_EQ(N, 1u);
  EXPECT_EQ(List[0], H);
  Bs->FreePool(List);
  // The GUID array and the handle list were the pool buffers handed to the test. With both freed,
  // nothing may remain.
  EXPECT_TRUE(P.LeakReport().empty());
}

// ---- Protocol notifications ----

VOID EFIAPI CountNotify(EFI_EVENT, VOID *Context) { ++*static_cast<int *>(Context); }

// A registration acts as a queue: each new GuidA interface signals the event and waits under Reg
// until a search picks it up.
TEST_F(HandlesTest, RegisterProtocolNotifyHandsOutTheNewOnes) {
  int Count = 0;
  EFI_EVENT E;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &Count, &E), EFI_SUCCESS);
  EFI_HANDLE Old = nullptr;
  Bs->InstallProtocolInterface(&Old, &GuidA, EFI_NATIVE_INTERFACE, &IfaceA);
  VOID *Reg = nullptr;
  // Reg is the key for later searches. Old was installed before this point and so is not handed
  // out through it.
  ASSERT_EQ(Bs->RegisterProtocolNotify(&GuidA, E, &Reg), EFI_SUCCESS);
  VOID *Got;
  EXPECT_EQ(Bs->LocateProtocol(&GuidA, Reg, &Got), EFI_NOT_FOUND);  // only newer ones
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  int Second = 7;
  Bs->InstallProtocolInterface(&H1, &GuidA, EFI_NATIVE_INTERFACE, &IfaceB);
  Bs->InstallProtocolInterface(&H2, &GuidA, EFI_NATIVE_INTERFACE, &Second);
  // CountNotify has already run once per install, with no wait in the test.
  EXPECT_EQ(Count, 2);
  EFI_HANDLE Buf[4];
  UINTN Size = sizeof Buf;
  // This search type is selected by Reg alone and takes no GUID. There is room for four handles
  // and two are waiting, yet one call hands out just the older, H1.
  ASSERT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Reg, &Size, Buf), EFI_SUCCESS);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));  // one at a time
  EXPECT_EQ(Buf[0], H1);
  // LocateProtocol draws on the same queue as LocateHandle. H1 is used up, so this returns the
  // interface on H2, and the next call finds the queue empty.
  EXPECT_EQ(Bs->LocateProtocol(&GuidA, Reg, &Got), EFI_SUCCESS);
  EXPECT_EQ(Got, &Second);
  EXPECT_EQ(Bs->LocateProtocol(&GuidA, Reg, &Got), EFI_NOT_FOUND);
  Bs->CloseEvent(E);
  Bs->InstallProtocolInterface(&Old, &GuidB, EFI_NATIVE_INTERFACE, &IfaceB);
  EXPECT_EQ(Count, 2);
  Size = sizeof Buf;
  // Closing the event ended the registration, so Reg is no longer a valid key.
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Reg, &Size, Buf), EFI_INVALID_PARAMETER);
}

// ---- Driver model ----

struct TestDriver {
  // Must stay the first member: Of turns a pointer to Binding straight into a pointer to the whole
  // TestDriver.
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  host::Platform *P;
  // Shared by the drivers of a test, so one list shows the order of starts and stops across all of
  // them.
  std::vector<std::string> *Log;
  std::string Name;
  bool MakeChild = false;
  // Set by DrvStart when MakeChild is on and cleared by DrvStop, which works from the handles
  // passed to it rather than from this field.
  EFI_HANDLE Child = nullptr;
  int ChildIface = 0;
};

// Holds only for a Binding embedded in a TestDriver at offset 0.
TestDriver *Of(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<TestDriver *>(This); }

// Probes without side effects: first whether GuidA is there at all, then whether it is free to be
// taken by this driver.
EFI_STATUS EFIAPI DrvSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  auto *D = Of(This);
  EFI_BOOT_SERVICES *Bs = D->P->BootServices();
  EFI_STATUS S = Bs->OpenProtocol(Controller, &GuidA, nullptr, This->DriverBindingHandle, Controller,
                                  EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
  if (EFI_ERROR(S)) return EFI_UNSUPPORTED;
  VOID *I;
  // A trial open, made the same way as in DrvStart. It fails with ALREADY_STARTED if this driver
  // holds the controller and with ACCESS_DENIED if another one does.
  S = Bs->OpenProtocol(Controller, &GuidA, &I, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(S)) return S;
  // Without this close the trial record would stay, and the open in DrvStart would fail with
  // ALREADY_STARTED.
  Bs->CloseProtocol(Controller, &GuidA, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// The BY_DRIVER open is kept on success and marks the controller as managed until DrvStop closes
// it. The log entry comes after it, so a failed start leaves no trace.
EFI_STATUS EFIAPI DrvStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  auto *D = Of(This);
  EFI_BOOT_SERVICES *Bs = D->P->BootServices();
  VOID *I;
  EFI_STATUS S = Bs->OpenProtocol(Controller, &GuidA, &I, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(S)) return S;
  D->Log->push_back(D->Name + " start");
  if (D->MakeChild) {
    // A null handle makes the install create a new child instead of reusing the handle of an
    // earlier start.
    D->Child = nullptr;
    Bs->InstallProtocolInterface(&D->Child, &GuidC, EFI_NATIVE_INTERFACE, &D->ChildIface);
    // This record ties the child to the controller. Through it the platform learns which handles
    // to pass to DrvStop.
    Bs->OpenProtocol(Controller, &GuidA, &I, This->DriverBindingHandle, D->Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  return EFI_SUCCESS;
}

// Called in two phases: with children it removes only those and keeps the controller, and with N
// of 0 it releases the controller itself.
EFI_STATUS EFIAPI DrvStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN N, EFI_HANDLE *Children) {
  auto *D = Of(This);
  EFI_BOOT_SERVICES *Bs = D->P->BootServices();
  if (N != 0) {
    for (UINTN K = 0; K < N; K++) {
      D->Log->push_back(D->Name + " stop child");
      // Closed before the uninstall, because GuidC is the child's only protocol and the handle
      // named in this record vanishes with it.
      Bs->CloseProtocol(Controller, &GuidA, This->DriverBindingHandle, Children[K]);
      Bs->UninstallProtocolInterface(Children[K], &GuidC, &D->ChildIface);
    }
    D->Child = nullptr;
    return EFI_SUCCESS;
  }
  D->Log->push_back(D->Name + " stop");
  return Bs->CloseProtocol(Controller, &GuidA, This->DriverBindingHandle, Controller);
}

// Two drivers with the same functions compete for one controller. They differ in version and name,
// so Log tells which of them was chosen.
class DriverModelTest : public HandlesTest {
 protected:
  std::vector<std::string> Log;
  // The version, 0x10 against 0x20, decides which driver is tried first. The two null handles are
  // filled in by Install.
  TestDriver Low{{DrvSupported, DrvStart, DrvStop, 0x10, nullptr, nullptr}, &P, &Log, "low"};
  TestDriver High{{DrvSupported, DrvStart, DrvStop, 0x20, nullptr, nullptr}, &P, &Log, "high"};
  EFI_HANDLE Controller = nullptr;

  void Install(TestDriver &D) {
    D.Binding.ImageHandle = P.TestImageHandle();
    // DriverBindingHandle is null at first, so the call creates a handle and writes it into
    // Binding, where the driver functions read it as their agent handle.
    ASSERT_EQ(Bs->InstallProtocolInterface(&D.Binding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
                                           EFI_NATIVE_INTERFACE, &D.Binding),
              EFI_SUCCESS);
  }
  void SetUp() override {
    // Low goes in first, so a plain first-come choice would pick it and the tests would notice.
    Install(Low);
    Install(High);
    // Installing the protocol starts no driver. Each test connects the controller itself.
    Bs->InstallProtocolInterface(&Controller, &GuidA, EFI_NATIVE_INTERFACE, &IfaceA);
  }
};

TEST_F(DriverModelTest, HighestVersionWinsAndOthersAreRefused) {
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"high start"}));
  // High now refuses with ALREADY_STARTED and Low with ACCESS_DENIED, so nothing is started.
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  Log.clear();
  EXPECT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"high stop"}));
  // An explicit driver list goes first.
  Log.clear();
  // The list ends with a null handle. Low starts despite its lower version, and High then finds
  // the controller taken, so the log has a single entry.
  EFI_HANDLE Only[] = {Low.Binding.DriverBindingHandle, nullptr};
  EXPECT_EQ(Bs->ConnectController(Controller, Only, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"low start"}));
  Bs->DisconnectController(Controller, nullptr, nullptr);
}

// Taking the protocol away stops the driver first: children, then the
// controller itself.
TEST_F(DriverModelTest, UninstallStopsTheDriverFirst) {
  // DrvStart reads this flag, so it has to be set before the connect.
  High.MakeChild = true;
  // The recursive connect visits the child too, but that has no GuidA, so both drivers refuse it
  // and the log gains nothing.
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_NE(High.Child, nullptr);
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &GuidA, &IfaceA), EFI_SUCCESS);
  // DrvStop ran twice, first with one child and then with none.
  EXPECT_EQ(Log, (std::vector<std::string>{"high start", "high stop child", "high stop"}));
  VOID *I;
  EXPECT_EQ(Bs->LocateProtocol(&GuidC, nullptr, &I), EFI_NOT_FOUND);
}

TEST_F(DriverModelTest, DisconnectOneChild) {
  High.MakeChild = true;
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE Stranger = nullptr;
  Bs->InstallProtocolInterface(&Stranger, &GuidB, EFI_NATIVE_INTERFACE, &IfaceB);
  // Stranger is a valid handle, but no driver opened the controller on its behalf, so it is no
  // child of it. The log below shows that nothing was stopped by this call.
  EXPECT_EQ(Bs->DisconnectController(Controller, nullptr, Stranger), EFI_INVALID_PARAMETER);
  // The only child: the controller is released too.
  EXPECT_EQ(Bs->DisconnectController(Controller, High.Binding.DriverBindingHandle, High.Child), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"high start", "high stop child", "high stop"}));
}

// Fails without closing anything, so the driver's BY_DRIVER record stays.
EFI_STATUS EFIAPI StopRefuses(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_DEVICE_ERROR;
}

TEST_F(DriverModelTest, UninstallRefusedWhileTheDriverWillNotStop) {
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The platform has the address of Binding and not a copy, so swapping the function takes effect
  // at once.
  High.Binding.Stop = StopRefuses;
  // The caller sees ACCESS_DENIED and not the driver's own DEVICE_ERROR, and the protocol stays
  // installed.
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &GuidA, &IfaceA), EFI_ACCESS_DENIED);
  VOID *I;
  EXPECT_EQ(Bs->HandleProtocol(Controller, &GuidA, &I), EFI_SUCCESS);
  High.Binding.Stop = DrvStop;
  EXPECT_EQ(Bs->UninstallProtocolInterface(Controller, &GuidA, &IfaceA), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ExclusiveOpenStopsTheHolder) {
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EFI_HANDLE Agent = nullptr;
  Bs->InstallProtocolInterface(&Agent, &GuidB, EFI_NATIVE_INTERFACE, &IfaceB);
  VOID *I;
  // High holds the controller BY_DRIVER. Its DrvStop is called first, and the record then goes to
  // Agent.
  EXPECT_EQ(Bs->OpenProtocol(Controller, &GuidA, &I, Agent, Controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"high start", "high stop"}));
  // Held exclusively: no driver gets it now.
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND);
  // Agent is no driver and has no Stop, so it has to give the protocol back itself.
  EXPECT_EQ(Bs->CloseProtocol(Controller, &GuidA, Agent, Controller), EFI_SUCCESS);
}

TEST_F(DriverModelTest, ReinstallRestartsTheDriver) {
  ASSERT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  int Newer = 5;
  // The old interface has to match. The check comes before any driver is touched, as the single
  // stop in the log below shows.
  EXPECT_EQ(Bs->ReinstallProtocolInterface(Controller, &GuidA, &IfaceB, &Newer), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->ReinstallProtocolInterface(Controller, &GuidA, &IfaceA, &Newer), EFI_SUCCESS);
  // The stop and the second start both come from the reinstall, with no connect call in between.
  EXPECT_EQ(Log, (std::vector<std::string>{"high start", "high stop", "high start"}));
  VOID *I;
  Bs->HandleProtocol(Controller, &GuidA, &I);
  EXPECT_EQ(I, &Newer);
  Bs->DisconnectController(Controller, nullptr, nullptr);
}

TEST_F(DriverModelTest, ConnectAllBindsEveryController) {
  EFI_HANDLE Second = nullptr;
  int Other = 9;
  Bs->InstallProtocolInterface(&Second, &GuidA, EFI_NATIVE_INTERFACE, &Other);
  P.ConnectAll();
  // One start for each controller, both by High. Other handles that ConnectAll may offer lack
  // GuidA and are turned down in DrvSupported.
  EXPECT_EQ(Log, (std::vector<std::string>{"high start", "high start"}));
  Bs->DisconnectController(Controller, nullptr, nullptr);
  Bs->DisconnectController(Second, nullptr, nullptr);
}

}  // namespace
