// The host platform's HII services: the HII database (package lists with
// string, form, device path and other packages), HII strings per language,
// configuration routing (configuration strings to and from binary blocks,
// requests routed to the drivers' configuration access protocols), a form
// browser that renders forms as text and is driven by a script instead of a
// keyboard, and a pop-up that writes its message to the console.
// Package lists and configuration strings are outside input: anything
// malformed is refused with a status, never read or written out of bounds.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/uefi/Protocol/FormBrowser2.h"
#include "lib/uefi/Protocol/HiiConfigRouting.h"
#include "lib/uefi/Protocol/HiiDatabase.h"
#include "lib/uefi/Protocol/HiiPopup.h"
#include "lib/uefi/Protocol/HiiString.h"
#include "platform/core/Platform.h"

namespace host {

// Installs the HII database, HII string, configuration routing, form
// browser and pop-up protocols on a new handle of P, replacing the HII state
// of an earlier platform, and returns the handle.
EFI_HANDLE InstallHii(Platform &P);

// ---- Database, as the test sees it ----
// Package lists registered now, and their GUIDs.
size_t HiiPackageListCount();
std::vector<EFI_GUID> HiiPackageListGuids();
// Every package list registered so far, removed or not.
size_t HiiPackageListsEverRegistered();
// Handles of the registered package lists (of one GUID when given).
std::vector<EFI_HII_HANDLE> HiiPackageListHandles(const EFI_GUID *Guid = nullptr);
// The string Id of a registered package list in Language ("" = first language).
std::optional<std::u16string> HiiLookupString(EFI_HII_HANDLE Handle, uint16_t Id, const std::string &Language = "");
// Parses one string package (starting at its package header, Size bytes)
// into id -> text. False when the package is malformed or uses an encoding
// that is not understood.
bool ParseStringPackage(const uint8_t *Package, size_t Size, std::string &Language, std::vector<std::pair<uint16_t, std::u16string>> &Strings);
// The language the form browser shows ("" = the "PlatformLang" variable's
// best match, else the list's first language).
void HiiSetBrowserLanguage(const std::string &Language);

// ---- Pop-ups ----
// Every pop-up message shown so far (the browser's own and the drivers'
// through the pop-up protocol), UTF-8.
std::vector<std::string> HiiPopupMessages();
void HiiClearPopupMessages();
// Queues the answer of the next pop-up (default: Ok, or Yes for yes/no types).
void HiiQueuePopupAnswer(EFI_HII_POPUP_SELECTION Selection);
// Drivers that draw their own message box on the console and wait for a
// key (WaitForEvent on ConIn) get an Enter key queued before each call the
// browser makes to them, taken back when unused, unless keys are already
// queued. On by default; off leaves the keys to the test (P.QueueKeys).
void HiiSetAnswerConsolePopups(bool Answer);

// ---- Form browser ----
// One form set opened in the browser, driven by a test or runner. Opening
// reads every variable store of the form set from its driver (through
// configuration routing and the driver's ExtractConfig) and calls the
// FORM_OPEN and RETRIEVE callbacks; changes are kept in the browser's copy
// until Submit routes the changed stores to the driver (RouteConfig) and
// calls SUBMITTED. While a session is open, the driver's BrowserCallback
// calls read and write its copy.
class FormSession {
 public:
  struct Impl;
  ~FormSession();
  FormSession(const FormSession &) = delete;
  FormSession &operator=(const FormSession &) = delete;

  // Opens the form set of a registered package list: the one with
  // FormSetGuid (any when NULL), form FormId (the first when 0). Null and
  // *Status set when it cannot be opened.
  static std::unique_ptr<FormSession> Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid = nullptr, uint16_t FormId = 0,
                                           EFI_STATUS *Status = nullptr);

  // The current form as text: the form set title, the form title, then one
  // line per visible statement (see docs/hii.md for the shapes).
  std::string Render() const;
  uint16_t CurrentForm() const;

  // Changes a question of the current form, found by its prompt text or
  // its question id, as a user would: suppressed questions are not found
  // (EFI_NOT_FOUND), grayed-out or read-only ones refuse (EFI_ACCESS_DENIED),
  // values outside the question's limits are refused (EFI_INVALID_PARAMETER).
  // Value text: checkbox "1"/"0"/"on"/"off"/"true"/"false"; numeric a
  // decimal or 0x number; one-of an option's text or value; string and
  // password the text. Callback questions get CHANGING (an error other than
  // EFI_UNSUPPORTED refuses the change) and then CHANGED; the status of
  // CHANGED is returned (the value stays), and its action request is
  // carried out.
  EFI_STATUS Set(const std::string &Prompt, const std::string &Value);
  EFI_STATUS Set(uint16_t QuestionId, const std::string &Value);
  // Selects an action (CHANGING, CHANGED, and its configuration string
  // routed when it has one) or a reference to another form.
  EFI_STATUS Select(const std::string &Prompt);
  EFI_STATUS Select(uint16_t QuestionId);
  // Submits the changed stores and calls SUBMITTED for the callback
  // questions; EFI_ACCESS_DENIED when a NO_SUBMIT_IF holds (its message is
  // shown). Discard drops the browser's changes.
  EFI_STATUS Submit();
  void Discard();
  // Leaves the form set (FORM_CLOSE callbacks); further calls refuse.
  void Exit();
  bool Exited() const;
  // The last action request a callback returned, carried out or not (a
  // failed callback's request is not); EFI_BROWSER_ACTION_REQUEST_NONE when none.
  EFI_BROWSER_ACTION_REQUEST LastActionRequest() const;

  // The browser's copy of a question's value: numbers as decimal text,
  // strings as their text, as UTF-8 ("" for none).
  std::string Value(uint16_t QuestionId) const;
  // The browser's copy of a variable store (by name, the first when "").
  std::vector<uint8_t> Store(const std::string &Name = "") const;
  bool Changed() const;
  // Calls made to the driver, in order: "ExtractConfig <status>",
  // "RouteConfig <status>", "Callback <action> <question> <status>".
  std::vector<std::string> Log() const;

 private:
  FormSession();
  std::unique_ptr<Impl> I;
};

// What SendForm does when a driver or application calls it: Script runs
// with the opened session and may render, change, submit; SendForm returns
// when it returns (the session is closed then). Without a script SendForm
// writes the rendered form to the console and returns.
void HiiSetSendFormScript(std::function<void(FormSession &)> Script);

// The names of the minimal stand-in this library replaces.

}  // namespace host
