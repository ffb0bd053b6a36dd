/*
 * Publishes one record per core, four to a cluster; the table points into this object, which must
 * outlive its use.
 */
#include "platform/devices/MultiCoreTable.h"

namespace host {

MultiCoreTable::MultiCoreTable(Platform &P, unsigned Count) : Cores(Count) {
  for (unsigned I = 0; I < Count; I++) {
    Cores[I].ClusterId = I / 4;
    Cores[I].CoreId = I % 4;
    Cores[I].MailboxAddress = OriginalMailbox(I);
  }
  Info.NumberOfCores = Count;
  Info.CoreRecords = Count != 0 ? Cores.data() : nullptr;
  P.InstallConfigurationTable(gMultiCoreInfoTableGuid, &Info);
}

}  // namespace host
