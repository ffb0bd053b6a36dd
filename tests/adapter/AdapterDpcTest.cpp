// The adapter's deferred procedure calls: highest level first, only levels
// at or above the dispatcher's, each call once, work queued by a call run
// in the same dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/adapter/AdapterDpc.h"
#include "lib/base/Globals.h"
#include "platform/core/Platform.h"

namespace {

std::vector<std::string> mLog;

// A scripted call, handed to RunCall as its context. The queue gets only its address, so it must
// outlive the dispatch.
struct CALL {
  const char *Name;
  EFI_TPL Tpl;
  CALL *Then;  // queued by this call
};

// Logs the name and the level the call runs at, such as "b@16" for TPL_NOTIFY. RaiseTPL returns
// the previous level, so raising to the highest level and restoring at once reads the current one.
VOID EFIAPI RunCall(VOID *Context) {
  auto *Call = static_cast<CALL *>(Context);
  EFI_TPL Now = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Now);
  mLog.push_back(std::string(Call->Name) + "@" + std::to_string(Now));
  if (Call->Then != nullptr) {
    // Queues from inside the running call, so the dispatch in progress has to find the new entry
    // by itself.
    AdapterDpcProtocol()->QueueDpc(AdapterDpcProtocol(), Call->Then->Tpl, RunCall, Call->Then);
  }
}

class AdapterDpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibInitializeTables(P.TestImageHandle(), P.SystemTable());
    AdapterDpcForget();
    mLog.clear();
  }
  host::Platform P;
};

TEST_F(AdapterDpcTest, HighestLevelFirstAndOnlyAtOrAboveTheDispatcher) {
  EFI_DPC_PROTOCOL *Dpc = AdapterDpcProtocol();
  CALL A{"a", TPL_CALLBACK, nullptr}, B{"b", TPL_NOTIFY, nullptr}, C{"c", TPL_CALLBACK, nullptr};
  ASSERT_EQ(Dpc->QueueDpc(Dpc, A.Tpl, RunCall, &A), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, B.Tpl, RunCall, &B), EFI_SUCCESS);
  ASSERT_EQ(Dpc->QueueDpc(Dpc, C.Tpl, RunCall, &C), EFI_SUCCESS);
  // At TPL_NOTIFY (16) just b qualifies; a and c wait at TPL_CALLBACK (8) until the level is
  // restored, then run in the order they were queued.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  gBS->RestoreTPL(Old);
  EXPECT_EQ(mLog, (std::vector<std::string>{"b@16"}));
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(mLog, (std::vector<std::string>{"b@16", "a@8", "c@8"}));
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_NOT_FOUND);
}

// After first, the queue holds second at 8 and urgent at 16, so urgent overtakes. Late, at 8, is
// queued by second and ends the same dispatch.
TEST_F(AdapterDpcTest, WorkQueuedByACallRunsInTheSameDispatchHigherFirst) {
  EFI_DPC_PROTOCOL *Dpc = AdapterDpcProtocol();
  CALL Late{"late", TPL_CALLBACK, nullptr}, Urgent{"urgent", TPL_NOTIFY, nullptr};
  CALL First{"first", TPL_CALLBACK, &Urgent}, Second{"second", TPL_CALLBACK, &Late};
  Dpc->QueueDpc(Dpc, First.Tpl, RunCall, &First);
  Dpc->QueueDpc(Dpc, Second.Tpl, RunCall, &Second);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(mLog, (std::vector<std::string>{"first@8", "urgent@16", "second@8", "late@8"}));
}

TEST_F(AdapterDpcTest, BadRequestsAreRefused) {
  EFI_DPC_PROTOCOL *Dpc = AdapterDpcProtocol();
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_CALLBACK, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // TPL_HIGH_LEVEL is the top level, so one above it is no valid level.
  EXPECT_EQ(Dpc->QueueDpc(Dpc, TPL_HIGH_LEVEL + 1, RunCall, nullptr), EFI_INVALID_PARAMETER);
  // Many more calls than one batch of queue entries.
  std::vector<CALL> Calls(300, CALL{"n", TPL_CALLBACK, nullptr});
  // The vector keeps its size from here on, which keeps the queued element addresses valid.
  for (CALL &Call : Calls) ASSERT_EQ(Dpc->QueueDpc(Dpc, Call.Tpl, RunCall, &Call), EFI_SUCCESS);
  EXPECT_EQ(Dpc->DispatchDpc(Dpc), EFI_SUCCESS);
  EXPECT_EQ(mLog.size(), 300u);
}

}  // namespace
