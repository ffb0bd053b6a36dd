// One platform for many inputs: the mark before an input and the check and
// reset after it. Every record the check needs already carries a creation
// number (pool, pages, events, protocol interfaces), so the check is a walk
// over what is outstanding now, with no copy of the tables at the mark.
#include <algorithm>

#include "platform/core/PlatformImpl.h"

namespace host {

namespace {

// Removed handles are kept so that a stale handle never aliases a new one;
// past this many, the removed ones are freed between inputs.
constexpr size_t kDeadHandlesKept = 4096;

}  // namespace

void Platform::MarkInput() {
  auto &M = I->Mark;
  M.PoolSeq = I->PoolSeq;
  M.PageSeq = I->PageSeq;
  M.EventSeq = I->EventSeq;
  M.ProtoSeq = I->ProtoSeq;
  M.Tables = I->ConfigTables;
  M.Variables = I->Variables;
  I->ViolationList.clear();
}

void Platform::ResumeBootServices() { I->Exited = false; }

std::vector<std::string> Platform::EndInput() {
  auto &M = I->Mark;
  std::vector<std::pair<uint64_t, std::string>> Pool;
  for (auto &[P, R] : I->Pool) {
    if (R.Seq > M.PoolSeq) {
      Pool.push_back({R.Seq, "pool: " + std::to_string(R.Size) + "@" + Hex(uintptr_t(P)) + " by " + I->ImageName(R.Image)});
    }
  }
  std::sort(Pool.begin(), Pool.end());
  std::vector<std::string> Found;
  for (auto &L : Pool) Found.push_back(L.second);
  for (auto &[S, R] : I->Pages_) {
    if (R.Seq > M.PageSeq) {
      Found.push_back("pages: " + std::to_string(R.Pages) + " pages@" + Hex(S) + " by " + I->ImageName(R.Image));
    }
  }
  for (auto &[Raw, E] : I->Events) {
    if (E->Seq > M.EventSeq) {
      Found.push_back("event: type " + Hex(E->Type) + " created by " + I->ImageName(E->Owner) + " not closed");
    }
  }
  for (HandleRec *H : I->LiveHandles) {
    for (auto &P : H->Protocols) {
      if (P->Seq > M.ProtoSeq) {
        Found.push_back("protocol: " + GuidText(P->Guid) + " still installed on handle " + std::to_string(H->Seq));
      }
    }
  }
  for (auto &V : I->ViolationList) Found.push_back("violation: " + V);
  if (I->Tpl != TPL_APPLICATION) Found.push_back("tpl: left raised at " + std::to_string(I->Tpl));
  if (I->Exited) Found.push_back("exit: boot services left exited");

  // Back to the mark.
  if (I->ConfigTables.size() != M.Tables.size() ||
      !std::equal(M.Tables.begin(), M.Tables.end(), I->ConfigTables.begin(), [](auto &A, auto &B) {
        return SameGuid(A.VendorGuid, B.VendorGuid) && A.VendorTable == B.VendorTable;
      })) {
    I->ConfigTables = M.Tables;
    I->RefreshTables();
  }
  if (I->Variables.size() != M.Variables.size() ||
      !std::equal(M.Variables.begin(), M.Variables.end(), I->Variables.begin(), [](auto &A, auto &B) {
        return A.Name == B.Name && SameGuid(A.Guid, B.Guid) && A.Attributes == B.Attributes && A.Data == B.Data;
      })) {
    I->Variables = M.Variables;
    if (!I->Config.VariableFile.empty()) I->SaveVariables();
  }
  ClearFaults();
  I->Console.clear();
  I->KeyQueue.clear();
  I->ViolationList.clear();
  I->FreedPool.clear();
  if (I->DeadHandles > kDeadHandlesKept) {
    auto &Store = I->HandleStore;
    Store.erase(std::remove_if(Store.begin(), Store.end(), [](auto &H) { return !H->Alive; }), Store.end());
    I->DeadHandles = 0;
  }
  for (auto It = I->ImageNames.begin(); It != I->ImageNames.end();) {
    It = I->Images.count(It->first) == 0 ? I->ImageNames.erase(It) : std::next(It);
  }
  return Found;
}

}  // namespace host
