/*
 * Carries out one fw-vars command on a variable store held in a file. Run handles help and version
 * first, then has Tool load the whole store into Records, runs the command on that copy, and for
 * set and delete writes the copy back. The commands append their output and errors to two strings
 * owned by the caller and return the exit code. Nothing reaches the store file until Save, so a
 * command that is refused leaves it as it was.
 */
#include "apps/varstore/FwVars.h"

#include <cstdio>
#include <cstring>

#include "BuildInfo.h"
#include "apps/varstore/Ip4Record.h"
#include "platform/core/VariableStore.h"

namespace fwvars {

namespace {

using host::varstore::Record;

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

// Names the set bits in a fixed order, joined by plus signs: non-volatile and boot-service give
// NV+BS. Bits other than these three are not shown, so a value holding only such bits reads as
// none.
std::string AttributeText(uint32_t A) {
  std::string Out;
  auto Add = [&](uint32_t Bit, const char *Name) {
    if ((A & Bit) != 0) Out += (Out.empty() ? "" : "+") + std::string(Name);
  };
  Add(EFI_VARIABLE_NON_VOLATILE, "NV");
  Add(EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS");
  Add(EFI_VARIABLE_RUNTIME_ACCESS, "RT");
  return Out.empty() ? "none" : Out;
}

// "nv+bs" or "NV+BS+RT"; the store holds only non-volatile, boot-service
// variables.
bool ParseAttributes(const std::string &Text, uint32_t &A) {
  A = 0;
  size_t Start = 0;
  // The bound includes the end of the text, so an empty last part is still looked at and refused:
  // "NV+" gives NV, then an empty string at position 3, which matches no name.
  while (Start <= Text.size()) {
    size_t Plus = Text.find('+', Start);
    std::string Part = Text.substr(Start, Plus == std::string::npos ? std::string::npos : Plus - Start);
    for (char &C : Part) C = char(toupper(static_cast<unsigned char>(C)));
    if (Part == "NV") A |= EFI_VARIABLE_NON_VOLATILE;
    else if (Part == "BS") A |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    else if (Part == "RT") A |= EFI_VARIABLE_RUNTIME_ACCESS;
    else return false;
    if (Plus == std::string::npos) break;
    Start = Plus + 1;
  }
  // RT is optional, the other two are not: BS+RT gets through the loop but is turned down here.
  return (A & EFI_VARIABLE_NON_VOLATILE) != 0 && (A & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
}

// High keeps the first digit of a byte until the second one comes, and is -1 between bytes: 1F:0a
// gives 0x1F and 0x0A. Blanks, colons and newlines are skipped anywhere, even inside a pair. An
// odd number of digits fails, while empty text succeeds with no bytes, which Set then refuses.
bool ParseHex(const std::string &Text, std::vector<uint8_t> &Bytes) {
  Bytes.clear();
  int High = -1;
  for (char C : Text) {
    if (C == ' ' || C == ':' || C == '\n') continue;
    int D = (C >= '0' && C <= '9') ? C - '0' : (C >= 'a' && C <= 'f') ? C - 'a' + 10 : (C >= 'A' && C <= 'F') ? C - 'A' + 10 : -1;
    if (D < 0) return false;
    if (High < 0) {
      High = D;
    } else {
      Bytes.push_back(uint8_t(High * 16 + D));
      High = -1;
    }
  }
  return High < 0;
}

// The shell's dump: offset, sixteen bytes in hex, and the printable ones.
std::string HexDump(const std::vector<uint8_t> &Data) {
  std::string Out;
  for (size_t Row = 0; Row < Data.size(); Row += 16) {
    char Line[100];
    int N = snprintf(Line, sizeof(Line), "  %08zX:", Row);
    std::string Text;
    for (size_t I = Row; I < Row + 16; I++) {
      if (I < Data.size()) {
        N += snprintf(Line + N, sizeof(Line) - size_t(N), "%s%02X", I == Row + 8 ? " - " : " ", Data[I]);
        Text += Data[I] >= 0x20 && Data[I] < 0x7F ? char(Data[I]) : '.';
      } else {
        // Absent bytes are padded to the width of real ones, including the dash before the ninth,
        // so the text column of a short last row lines up with the rows above.
        N += snprintf(Line + N, sizeof(Line) - size_t(N), "%s  ", I == Row + 8 ? "   " : " ");
      }
    }
    Out += std::string(Line) + "  *" + Text + "*\n";
  }
  return Out;
}

std::string Heading(const Record &V) {
  char Size[24];
  snprintf(Size, sizeof(Size), "0x%zX", V.Data.size());
  return "Variable " + AttributeText(V.Attributes) + " '" + host::GuidText(V.Guid) + ":" +
         host::varstore::NameText(V.Name) + "' DataSize = " + Size + "\n";
}

struct Selection {
  std::u16string Name;
  bool HasGuid = false;
  EFI_GUID Guid{};
};

// Without a GUID the name alone decides, so several records may match. Show prints them all, while
// Delete refuses to choose.
bool Matches(const Record &V, const Selection &S) {
  return V.Name == S.Name && (!S.HasGuid || memcmp(&V.Guid, &S.Guid, sizeof(EFI_GUID)) == 0);
}

// The working state of one command. Load has to fill Records before a command reads them, and the
// commands change only this copy. Out and Err are references, so the caller's strings must outlive
// the object.
class Tool {
 public:
  Tool(std::string &Out, std::string &Err) : Out(Out), Err(Err) {}

  // Like Failed, it adds the message and returns the exit code, so a caller can report and leave
  // in one return statement.
  int Usage(const std::string &Why) {
    Err += "fw-vars: " + Why + "\nusage: fw-vars FILE list | show [NAME [GUID]] | set NAME GUID ATTRS DATA | delete NAME [GUID]\n"
           "Try 'fw-vars --help' for more information.\n";
    return kExitUsage;
  }
  int Failed(const std::string &Why) {
    Err += "fw-vars: " + Why + "\n";
    return kExitFailed;
  }

  // Loads the store; a missing one is empty when Create, else an error.
  bool Load(const std::string &Path, bool Create) {
    std::string Why;
    switch (host::varstore::Load(Path, Records, Why)) {
      case host::varstore::ReadResult::Ok:
        return true;
      case host::varstore::ReadResult::Missing:
        // Lets set begin a new store; the file itself is written only once Save runs.
        if (Create) return true;
        Failed(Path + ": no such variable store");
        return false;
      case host::varstore::ReadResult::Failed:
        Failed(Why.find(Path) == std::string::npos ? Path + ": not a variable store (" + Why + ")" : Why);
        return false;
    }
    return false;
  }

  bool Save(const std::string &Path) {
    std::string Why;
    if (!host::varstore::WriteFile(Path, host::varstore::Encode(Records), Why)) {
      Failed(Why);
      return false;
    }
    return true;
  }

  // Reads an optional name at index At and an optional GUID after it. With no name it still
  // returns kExitOk and leaves S empty, so the caller has to check the argument count itself, as
  // Show and Delete do.
  int Select(const std::vector<std::string> &Args, size_t At, Selection &S) {
    if (At < Args.size() && !host::varstore::ParseName(Args[At], S.Name)) return Usage("bad variable name: " + Args[At]);
    if (At + 1 < Args.size()) {
      if (!host::varstore::ParseGuid(Args[At + 1], S.Guid)) return Usage("bad GUID: " + Args[At + 1]);
      S.HasGuid = true;
    }
    if (At + 2 < Args.size()) return Usage("too many arguments");
    return kExitOk;
  }

  int List() {
    for (const Record &V : Records) {
      char Line[200];
      snprintf(Line, sizeof(Line), "%s %-8s %6zu %s%s\n", host::GuidText(V.Guid).c_str(), AttributeText(V.Attributes).c_str(),
               V.Data.size(), host::varstore::NameText(V.Name).c_str(),
               fwvars::IsIp4Record(V.Guid, V.Name) ? "  (IPv4 configuration)" : "");
      Out += Line;
    }
    Out += std::to_string(Records.size()) + (Records.size() == 1 ? " variable\n" : " variables\n");
    return kExitOk;
  }

  int Show(const std::vector<std::string> &Args) {
    Selection S;
    if (int Bad = Select(Args, 2, S); Bad != kExitOk) return Bad;
    size_t Shown = 0;
    for (const Record &V : Records) {
      if (Args.size() > 2 && !Matches(V, S)) continue;
      Out += Heading(V) + HexDump(V.Data);
      if (IsIp4Record(V.Guid, V.Name)) Out += DecodeIp4Record(V.Data, "  ");
      Shown++;
    }
    // Without a name, an empty store is no error: nothing is printed and the command succeeds.
    if (Args.size() > 2 && Shown == 0) return Failed("no variable " + Args[2] + (S.HasGuid ? " " + Args[3] : ""));
    return kExitOk;
  }

  int Set(const std::vector<std::string> &Args) {
    // The count includes the file and the command: FILE set NAME GUID ATTRS, then the data option
    // and its value, makes 7.
    if (Args.size() != 7) {
      return Usage("set needs NAME GUID ATTRS and --hex HEX, --text TEXT or --file PATH");
    }
    Selection S;
    if (!host::varstore::ParseName(Args[2], S.Name)) return Usage("bad variable name: " + Args[2]);
    if (!host::varstore::ParseGuid(Args[3], S.Guid)) return Usage("bad GUID: " + Args[3]);
    S.HasGuid = true;
    uint32_t Attributes;
    if (!ParseAttributes(Args[4], Attributes)) return Usage("bad attributes: " + Args[4] + " (NV+BS, or NV+BS+RT)");
    std::vector<uint8_t> Data;
    const std::string &Kind = Args[5];
    const std::string &Value = Args[6];
    if (Kind == "--hex") {
      if (!ParseHex(Value, Data)) return Usage("bad hex data: " + Value);
    } else if (Kind == "--text") {
      Data.assign(Value.begin(), Value.end());
    } else if (Kind == "--file") {
      std::string Why;
      if (host::varstore::ReadFile(Value, Data, Why) != host::varstore::ReadResult::Ok) {
        return Failed(Why.empty() ? Value + ": no such file" : Why);
      }
    } else {
      return Usage("set needs --hex HEX, --text TEXT or --file PATH");
    }
    if (Data.empty()) return Usage("no data: use delete to remove a variable");
    // A name counts two bytes per UTF-16 unit: 12 characters with 24 bytes of data make 12 * 2 +
    // 24 = 48.
    size_t Total = S.Name.size() * 2 + Data.size();
    if (Total > host::varstore::kMaxVariableSize) return Failed("the variable is too large (name and data over 64 KiB)");
    // The record about to be replaced is left out, since its new size is already in Total;
    // otherwise a replacement would be counted twice.
    for (const Record &V : Records)
      if (!Matches(V, S)) Total += V.Name.size() * 2 + V.Data.size();
    if (Total > host::varstore::kMaxStoreSize) return Failed("the store would be over 4 MiB");
    bool Replaced = false;
    for (Record &V : Records) {
      if (Matches(V, S)) {
        V.Attributes = Attributes;
        V.Data = Data;
        Replaced = true;
      }
    }
    // A replaced variable keeps its place in the list; a new one goes to the end.
    if (!Replaced) Records.push_back({S.Guid, S.Name, Attributes, Data});
    return kExitOk;
  }

  int Delete(const std::vector<std::string> &Args) {
    if (Args.size() < 3) return Usage("delete needs NAME [GUID]");
    Selection S;
    if (int Bad = Select(Args, 2, S); Bad != kExitOk) return Bad;
    size_t Found = 0;
    // Matches adds 1 or 0. Counting before erasing means that both refusals below leave Records
    // unchanged.
    for (const Record &V : Records) Found += Matches(V, S);
    if (Found == 0) return Failed("no variable " + Args[2]);
    if (Found > 1) return Failed(Args[2] + " is under more than one GUID: name the GUID");
    for (size_t I = 0; I < Records.size(); I++) {
      if (Matches(Records[I], S)) {
        Records.erase(Records.begin() + long(I));
        break;
      }
    }
    return kExitOk;
  }

  std::vector<Record> Records;

 private:
  std::string &Out;
  std::string &Err;
};

}  // namespace

std::string HelpText() {
  return "Usage: fw-vars FILE COMMAND [ARGUMENT]...\n"
         "List, show, set and delete the variables of a host platform variable store\n"
         "(the file of quorlin-host --vars), like a UEFI shell's dmpstore.\n"
         "\n"
         "Commands:\n"
         "  list\n"
         "        One line per variable: vendor GUID, attributes, data size, name.\n"
         "  show [NAME [GUID]]\n"
         "        Each variable (or those named) as the shell dumps it: a heading, the\n"
         "        data in hex; the IPv4 driver's configuration record also decoded.\n"
         "  set NAME GUID ATTRS --hex HEX | --text TEXT | --file PATH\n"
         "        Create or replace a variable. ATTRS: NV+BS or NV+BS+RT (the store\n"
         "        holds only non-volatile variables). HEX may hold blanks and colons.\n"
         "  delete NAME [GUID]\n"
         "        Remove a variable (the GUID is needed when the name is under several).\n"
         "\n"
         "The file is replaced as a whole through FILE.new and a rename, so an\n"
         "interrupted write leaves the old store. A damaged store is refused, not\n"
         "rewritten. The file format is described in docs/varstore.md.\n"
         "\n"
         "Exit status:\n"
         "  0     done\n"
         "  1     the store cannot be read or written, or the variable is not there\n"
         "  2     the command line is wrong\n"
         "\n"
         "Examples:\n"
         "  fw-vars cfg.vars list\n"
         "  fw-vars cfg.vars show 0251524C0001\n"
         "  fw-vars cfg.vars delete 0251524C0001\n";
}

int Run(const std::vector<std::string> &Args, std::string &Out, std::string &Err) {
  Tool T(Out, Err);
  // Goes through the arguments before anything else, so help and version need no store file and
  // win over a command.
  for (const std::string &A : Args) {
    if (A == "--help" || A == "-h") {
      Out += HelpText();
      return kExitOk;
    }
    if (A == "--version") {
      Out += std::string("fw-vars ") + kBuildVersion + " (commit " + kBuildCommit + ")\n";
      return kExitOk;
    }
  }
  if (Args.size() < 2) return T.Usage("a store FILE and a command are needed");
  const std::string &Path = Args[0], &Command = Args[1];
  if (Command == "list" || Command == "show") {
    if (Command == "list" && Args.size() != 2) return T.Usage("list takes no arguments");
    if (!T.Load(Path, false)) return kExitFailed;
    return Command == "list" ? T.List() : T.Show(Args);
  }
  if (Command == "set" || Command == "delete") {
    if (!T.Load(Path, Command == "set")) return kExitFailed;
    int Result = Command == "set" ? T.Set(Args) : T.Delete(Args);
    if (Result != kExitOk) return Result;
    return T.Save(Path) ? kExitOk : kExitFailed;
  }
  return T.Usage("unknown command: " + Command);
}

}  // namespace fwvars
