#include "platform/core/StatusText.h"

#include "lib/print/PrintLib.h"

namespace host {

// The firmware's own formatter, so the two never disagree.
std::string StatusText(EFI_STATUS Status) {
  CHAR8 Buffer[64];
  PrintAscii(Buffer, sizeof(Buffer), "%r", Status);
  return reinterpret_cast<const char *>(Buffer);
}

}  // namespace host
