/*
 * Finds a controller's setup form among the HII package lists, prints it, applies the requested
 * answers in order and saves on request. A failed answer ends the changes and prevents the save,
 * but popup messages are still collected and the session is still closed.
 */
#include "apps/quorlin-host/FormRunner.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>

#include "apps/quorlin-host/Options.h"
#include "network/ipv4/config/Ip4Config2Nv.h"
#include "platform/core/StatusText.h"
#include "platform/hii/Hii.h"

namespace qhost {

namespace {

std::string HexOnly(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (isxdigit(static_cast<unsigned char>(C))) {
      Out += char(toupper(static_cast<unsigned char>(C)));
    }
  }
  return Out;
}

}  // namespace

bool RunForm(const FormRequest &Request, const host::MacAddress &Mac) {
  // The form's strings name the controller: string 5 is "MAC:<hex>" of it.
  constexpr uint16_t kFormSetTitle = 2, kDeviceString = 5;
  auto Narrow = [](const std::optional<std::u16string> &Text) {
    std::string Out;
    for (char16_t C : Text.value_or(u"")) {
      Out += C < 0x80 ? char(C) : '?';
    }
    return Out;
  };
  std::string Want = HexOnly(host::ToString(Mac));
  std::unique_ptr<host::FormSession> Form;
  std::string Title;
  for (EFI_HII_HANDLE Handle : host::HiiPackageListHandles(&gIp4Config2NvDataGuid)) {
    std::string Device = Narrow(host::HiiLookupString(Handle, kDeviceString));
    // HexOnly turns "MAC:0200000000FE" into "AC0200000000FE", since the A and C of the prefix are
    // hex digits too. Hence a search for the address and not a comparison.
    if (HexOnly(Device).find(Want) == std::string::npos) {
      continue;
    }
    EFI_STATUS Status = EFI_NOT_FOUND;
    Form = host::FormSession::Open(Handle, &gIp4Config2NvDataGuid, 0, &Status);
    if (Form == nullptr) {
      fprintf(stderr, "quorlin-host: form: %s\n", host::StatusText(Status).c_str());
      return false;
    }
    Title = Narrow(host::HiiLookupString(Handle, kFormSetTitle)) + " (" + Device + ")";
    break;
  }
  if (Form == nullptr) {
    fprintf(stderr, "quorlin-host: form: no setup form for %s: %s\n", host::ToString(Mac).c_str(),
            host::StatusText(EFI_NOT_FOUND).c_str());
    return false;
  }
  printf("form %s\n%s", Title.c_str(), Form->Render().c_str());
  bool Ok = true;
  for (auto &[Question, Value] : Request.Sets) {
    // A question that reads as a number up to 0xFFFF is taken as an id, anything else as text.
    auto Id = ParseNumber(Question, 0xFFFF);
    EFI_STATUS Status = Id ? Form->Set(uint16_t(*Id), Value) : Form->Set(Question, Value);
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "quorlin-host: form: %s=%s: %s\n", Question.c_str(), Value.c_str(), host::StatusText(Status).c_str());
      Ok = false;
      break;
    }
  }
  if (Ok && !Request.Sets.empty()) {
    printf("form %s changed\n%s", Title.c_str(), Form->Render().c_str());
  }
  if (Ok && Request.Save) {
    EFI_STATUS Status = Form->Select("Save Changes and Exit");
    // Submit is needed only if selecting the entry left the form open.
    if (!EFI_ERROR(Status) && !Form->Exited()) {
      Status = Form->Submit();
    }
    if (EFI_ERROR(Status)) {
      fprintf(stderr, "quorlin-host: form: Save Changes and Exit: %s\n", host::StatusText(Status).c_str());
      Ok = false;
    } else {
      printf("form saved\n");
    }
  }
  // A popup counts as a failure even when the save itself succeeded.
  for (const std::string &Message : host::HiiPopupMessages()) {
    fprintf(stderr, "quorlin-host: form message: %s\n", Message.c_str());
    Ok = false;
  }
  // Saving may already have closed the session, so it is closed here only if still open.
  if (!Form->Exited()) {
    Form->Exit();
  }
  return Ok;
}

}  // namespace qhost
