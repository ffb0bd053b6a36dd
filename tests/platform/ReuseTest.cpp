// One platform for many inputs: what EndInput finds an input left behind,
// and the state it brings the platform back to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/Platform.h"

namespace {

EFI_GUID kSomeGuid = {0x1D3E5F70, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

bool HasLine(const std::vector<std::string> &Lines, const std::string &Prefix) {
  for (const auto &L : Lines) {
    if (L.rfind(Prefix, 0) == 0) return true;
  }
  return false;
}

class ReuseTest : public ::testing::Test {
 protected:
  host::Platform P;
  EFI_BOOT_SERVICES *Bs = P.BootServices();
  // One of each thing an input can leave: pool, pages, an event, a
  // protocol interface on a new handle.
  VOID *Buffer = nullptr;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  EFI_EVENT Event = nullptr;
  EFI_HANDLE Handle = nullptr;
  int Interface = 0;
  void MakeOneOfEach(UINTN PageCount) {
    ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 40, &Buffer), EFI_SUCCESS);
    ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, PageCount, &Pages), EFI_SUCCESS);
    ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &Event), EFI_SUCCESS);
    ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &kSomeGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  }
};

TEST_F(ReuseTest, AnInputThatCleansUpLeavesNothing) {
  // Allocations, events and handles made before the mark are the
  // platform's standing state, not the input's.
  VOID *Standing = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 16, &Standing), EFI_SUCCESS);
  P.MarkInput();
  MakeOneOfEach(3);
  Bs->FreePool(Buffer);
  Bs->FreePages(Pages, 3);
  Bs->CloseEvent(Event);
  Bs->UninstallProtocolInterface(Handle, &kSomeGuid, &Interface);
  EXPECT_TRUE(P.EndInput().empty());
  Bs->FreePool(Standing);
}

TEST_F(ReuseTest, EachKindOfLeftoverIsNamed) {
  P.MarkInput();
  MakeOneOfEach(5);
  // Half the pages given back: the rest is still the input's.
  ASSERT_EQ(Bs->FreePages(Pages, 2), EFI_SUCCESS);
  Bs->FreePool(Buffer);
  Bs->FreePool(Buffer);  // misuse
  VOID *Kept = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 24, &Kept), EFI_SUCCESS);
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  auto Found = P.EndInput();
  Bs->RestoreTPL(Old);
  EXPECT_TRUE(HasLine(Found, "pool: 24@")) << testing::PrintToString(Found);
  EXPECT_TRUE(HasLine(Found, "pages: 3 pages@")) << testing::PrintToString(Found);
  EXPECT_TRUE(HasLine(Found, "event: ")) << testing::PrintToString(Found);
  EXPECT_TRUE(HasLine(Found, "protocol: 1D3E5F70-1111-4222-8333-444455556666")) << testing::PrintToString(Found);
  EXPECT_TRUE(HasLine(Found, "violation: FreePool")) << testing::PrintToString(Found);
  EXPECT_TRUE(HasLine(Found, "tpl: ")) << testing::PrintToString(Found);
  EXPECT_EQ(Found.size(), 6u);
  // The violation was reported once; the next input starts clean.
  EXPECT_TRUE(P.Violations().empty());
  Bs->FreePool(Kept);
  Bs->FreePages(Pages + 2 * 4096, 3);
  Bs->CloseEvent(Event);
  Bs->UninstallProtocolInterface(Handle, &kSomeGuid, &Interface);
}

TEST_F(ReuseTest, TablesVariablesFaultsAndConsoleReturnToTheMark) {
  EFI_RUNTIME_SERVICES *Rt = P.RuntimeServices();
  static int Standing = 0, Added = 0;
  UINT8 Value = 1;
  CHAR16 Name[] = u"Kept";
  CHAR16 Other[] = u"Added";
  ASSERT_EQ(P.InstallConfigurationTable(kSomeGuid, &Standing), EFI_SUCCESS);
  ASSERT_EQ(Rt->SetVariable(Name, &kSomeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Value), EFI_SUCCESS);
  const UINTN Tables = P.SystemTable()->NumberOfTableEntries;
  P.MarkInput();
  EFI_GUID Second = kSomeGuid;
  Second.Data1++;
  P.InstallConfigurationTable(Second, &Added);
  P.InstallConfigurationTable(kSomeGuid, nullptr);
  UINT8 Changed = 2;
  Rt->SetVariable(Name, &kSomeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Changed);
  Rt->SetVariable(Other, &kSomeGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &Changed);
  P.FailAllocation(1);
  P.SystemTable()->ConOut->OutputString(P.SystemTable()->ConOut, const_cast<CHAR16 *>(u"text"));
  EXPECT_TRUE(P.EndInput().empty());

  EFI_SYSTEM_TABLE *St = P.SystemTable();
  ASSERT_EQ(St->NumberOfTableEntries, Tables);
  EXPECT_EQ(St->ConfigurationTable[Tables - 1].VendorTable, &Standing);
  UINT8 Read = 0;
  UINTN Size = 1;
  EXPECT_EQ(Rt->GetVariable(Name, &kSomeGuid, nullptr, &Size, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, 1);
  Size = 1;
  EXPECT_EQ(Rt->GetVariable(Other, &kSomeGuid, nullptr, &Size, &Read), EFI_NOT_FOUND);
  EXPECT_EQ(P.BootServices()->AllocatePool(EfiBootServicesData, 8, &Buffer), EFI_SUCCESS);  // fault cleared
  P.BootServices()->FreePool(Buffer);
  EXPECT_EQ(P.ConsoleText(), "");
}

TEST_F(ReuseTest, ManyInputsOnOnePlatform) {
  // Handles made and removed by each of many inputs: past a few thousand
  // the removed ones are freed between inputs (under the sanitizers a use
  // of a freed record would show here), and no check is lost on the way.
  for (int K = 0; K < 20000; K++) {
    P.MarkInput();
    Bs->InstallProtocolInterface(&Handle, &kSomeGuid, EFI_NATIVE_INTERFACE, &Interface);
    Bs->UninstallProtocolInterface(Handle, &kSomeGuid, &Interface);
    Handle = nullptr;
    ASSERT_TRUE(P.EndInput().empty()) << "input " << K;
  }
  P.MarkInput();
  Bs->InstallProtocolInterface(&Handle, &kSomeGuid, EFI_NATIVE_INTERFACE, &Interface);
  EXPECT_EQ(P.EndInput().size(), 1u);
  Bs->UninstallProtocolInterface(Handle, &kSomeGuid, &Interface);
}

}  // namespace
