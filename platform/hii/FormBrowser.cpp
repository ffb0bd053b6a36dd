// The host form browser: reads the IFR of a registered form set, keeps a
// copy of its variable stores, renders the current form as text and is
// driven by a script (set a question, select an action, submit). Drivers
// are reached through configuration routing and their configuration access
// protocol, as a firmware browser reaches them. Also the pop-up protocol.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "lib/uefi/Protocol/HiiIfr.h"
#include "platform/hii/Hii.h"
#include "platform/core/StatusText.h"
#include "platform/hii/HiiInternal.h"

namespace host {
namespace hii {

// ---- The parsed form set ----------------------------------------------------

struct Expr {
  // Evaluate runs these in order on a stack, operands before their operator. Each entry is a whole
  // opcode, its two header bytes included, so constants and question ids start at offset 2.
  std::vector<std::vector<uint8_t>> Ops;  // opcodes in order, each whole
};
// Suppress and Disable are handled alike: both hide a statement or option. GrayOut leaves it shown
// but keeps Change and Choose from acting on it.
enum class CondKind { Suppress, GrayOut, Disable };
struct Cond {
  CondKind Kind;
  // Shared, because the parser opens the condition before its expression is read. Opcodes appended
  // later show up in the copies of this Cond that statements and options hold.
  std::shared_ptr<Expr> E;
};
struct Option {
  // One choice of a one-of question. Encode matches user text against Text or Value, and Render
  // lists the choices. Both pass over an option while one of its hiding conditions holds.
  uint16_t Text = 0;
  uint8_t Flags = 0;
  uint64_t Value = 0;
  std::vector<Cond> Conds;
};
// An inconsistent-if, no-submit-if or warning-if attached to a question. Op tells which: Change
// runs the first and the last when a value is edited, Submit runs no-submit-if. Message is the
// string id shown in the pop-up.
struct Check {
  uint8_t Op;
  uint16_t Message;
  std::shared_ptr<Expr> E;
};
// One visible line of a form, a question or not. The parser fills it once; afterwards just Local
// and ValueString change. The value itself lies in a store's Data at VarOffset, or in Local when
// Store is -1, and ValueBytes picks between the two.
struct Statement {
  uint8_t Op = 0;
  uint16_t Prompt = 0, Help = 0;
  bool IsQuestion = false;
  uint16_t QuestionId = 0, VarStoreId = 0, VarOffset = 0;
  uint8_t QuestionFlags = 0;
  uint8_t Flags = 0;
  uint64_t Min = 0, Max = UINT64_MAX, Step = 0;
  uint16_t MinLength = 0, MaxLength = 0;
  uint16_t TextTwo = 0, RefForm = 0, QuestionConfig = 0;
  size_t Width = 0;          // bytes the value takes in its store
  int Store = -1;            // index into FormSet::Stores, -1 without storage
  bool StorageBad = false;   // names a store it does not fit in
  std::vector<uint8_t> Local;  // value of a question without storage
  // Stays 0 until CallbackValue first needs it, then the same id is reused with new text, so
  // repeated callbacks do not add strings to the package list.
  uint16_t ValueString = 0;  // string id carrying a text value to callbacks
  std::vector<Option> Options;
  std::vector<Check> Checks;
  // The conditions that were open around the statement when it was parsed, outermost first. One
  // that holds is enough, so nested conditions act as an OR.
  std::vector<Cond> Conds;
  bool Callback() const { return IsQuestion && (QuestionFlags & EFI_IFR_FLAG_CALLBACK) != 0; }
};
struct Store {
  uint8_t Kind = 0;  // opcode that declared it
  uint16_t Id = 0;
  EFI_GUID Guid{};
  std::u16string Name;
  uint16_t Size = 0;
  uint32_t Attributes = 0;
  // Data holds the values being edited and Loaded what was last read or submitted. Their
  // difference is what Changed reports and what Submit sends; Discard copies Loaded back. The two
  // must keep equal sizes.
  std::vector<uint8_t> Data, Loaded;
};
struct Form {
  uint16_t Id = 0;
  uint16_t Title = 0;
  // Indexes into FormSet::Statements and not pointers, because that vector still grows while later
  // statements are parsed.
  std::vector<size_t> Statements;
};
struct FormSet {
  EFI_GUID Guid{};
  uint16_t Title = 0, Help = 0;
  std::vector<Store> Stores;
  std::vector<Form> Forms;
  std::vector<Statement> Statements;
};

// Tells the parser where an expression ends: the first opcode for which this is false belongs to
// the form again. It accepts more opcodes than Evaluate can compute; an expression using one of
// those is kept whole but has no result.
bool IsExpressionOp(uint8_t Op) {
  return (Op >= EFI_IFR_EQ_ID_VAL_OP && Op <= EFI_IFR_NOT_OP) || Op == EFI_IFR_TO_LOWER_OP || Op == EFI_IFR_TO_UPPER_OP ||
         Op == EFI_IFR_MAP_OP || Op == EFI_IFR_VERSION_OP || (Op >= EFI_IFR_MATCH_OP && Op <= EFI_IFR_SPAN_OP) ||
         Op == EFI_IFR_CATENATE_OP || Op == EFI_IFR_SECURITY_OP || Op == EFI_IFR_MATCH2_OP;
}

// Bytes a constant of an IFR type takes. A string counts as 2, the size of its string id. 0 means
// the type has no such constant here, and callers then leave the value as it was.
size_t ValueSize(uint8_t Type) {
  switch (Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN:
      return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
    case EFI_IFR_TYPE_STRING:
      return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32:
      return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64:
      return 8;
    default:
      return 0;
  }
}

// Reads a little-endian number from its top byte down. The bytes 34 12 with Width 2 give 0x12
// first, then 0x12 << 8 | 0x34 = 0x1234. Width 0 gives 0, and more than 8 would shift the upper
// bytes out.
uint64_t ReadLe(const uint8_t *P, size_t Width) {
  uint64_t V = 0;
  for (size_t I = Width; I != 0; I--) V = (V << 8) | P[I - 1];
  return V;
}

// Minimum size of each opcode this browser reads.
size_t MinimumLength(uint8_t Op) {
  // ParseFormSets reads fields at fixed offsets after this one check, so a new read there needs
  // its opcode's minimum here. The default is the two header bytes, which also refuses a length of
  // 0 and so keeps the parser's loop moving.
  switch (Op) {
    case EFI_IFR_FORM_SET_OP: return sizeof(EFI_IFR_FORM_SET);
    case EFI_IFR_FORM_OP: return sizeof(EFI_IFR_FORM);
    // The name begins right behind the struct; the extra byte is the least it can take, the
    // terminator of an empty name.
    case EFI_IFR_VARSTORE_OP: return sizeof(EFI_IFR_VARSTORE) + 1;
    case EFI_IFR_VARSTORE_EFI_OP: return sizeof(EFI_IFR_VARSTORE_EFI) - 2;  // the first revision ends after the attributes
    case EFI_IFR_VARSTORE_NAME_VALUE_OP: return sizeof(EFI_IFR_VARSTORE_NAME_VALUE);
    case EFI_IFR_SUBTITLE_OP: return sizeof(EFI_IFR_SUBTITLE);
    case EFI_IFR_TEXT_OP: return sizeof(EFI_IFR_TEXT);
    case EFI_IFR_CHECKBOX_OP: return sizeof(EFI_IFR_CHECKBOX);
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_NUMERIC_OP: return sizeof(EFI_IFR_NUMERIC);
    case EFI_IFR_ONE_OF_OPTION_OP: return sizeof(EFI_IFR_ONE_OF_OPTION);
    case EFI_IFR_STRING_OP: return sizeof(EFI_IFR_STRING);
    case EFI_IFR_PASSWORD_OP: return sizeof(EFI_IFR_PASSWORD);
    case EFI_IFR_ACTION_OP: return sizeof(EFI_IFR_ACTION_1);
    case EFI_IFR_REF_OP: return sizeof(EFI_IFR_REF);
    case EFI_IFR_RESET_BUTTON_OP: return sizeof(EFI_IFR_OP_HEADER) + sizeof(EFI_IFR_STATEMENT_HEADER) + 2;
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
    case EFI_IFR_ORDERED_LIST_OP: return sizeof(EFI_IFR_OP_HEADER) + sizeof(EFI_IFR_QUESTION_HEADER) + 1;
    case EFI_IFR_INCONSISTENT_IF_OP:
    case EFI_IFR_NO_SUBMIT_IF_OP: return sizeof(EFI_IFR_INCONSISTENT_IF);
    case EFI_IFR_WARNING_IF_OP: return sizeof(EFI_IFR_WARNING_IF);
    case EFI_IFR_EQ_ID_VAL_OP: return sizeof(EFI_IFR_EQ_ID_VAL);
    case EFI_IFR_EQ_ID_ID_OP: return sizeof(EFI_IFR_EQ_ID_ID);
    case EFI_IFR_EQ_ID_VAL_LIST_OP: return sizeof(EFI_IFR_EQ_ID_VAL_LIST);
    case EFI_IFR_QUESTION_REF1_OP: return sizeof(EFI_IFR_QUESTION_REF1);
    // The two header bytes plus the constant: 2 + 1, 2 + 2, 2 + 4 and 2 + 8. Evaluate reads that
    // many bytes without a check of its own.
    case EFI_IFR_UINT8_OP: return 3;
    case EFI_IFR_UINT16_OP: return 4;
    case EFI_IFR_UINT32_OP: return 6;
    case EFI_IFR_UINT64_OP: return 10;
    case EFI_IFR_DEFAULT_OP: return sizeof(EFI_IFR_DEFAULT);
    default: return sizeof(EFI_IFR_OP_HEADER);
  }
}

// Reads every form set of a list's form packages. EFI_INVALID_PARAMETER
// for IFR that is malformed (an opcode too short for its kind, an END
// without a scope, a statement outside a form, scopes left open).
EFI_STATUS ParseFormSets(const PackageList &L, std::vector<FormSet> &Sets) {
  // An opcode with the scope bit set pushes one entry and an END pops one. The kind kept on the
  // stack is how END knows what it closes, since END itself does not say.
  enum class ScopeKind { FormSet, Form, Statement, Condition, Check, Expression, Other };
  for (auto &P : L.Packages) {
    if (P.Type != EFI_HII_PACKAGE_FORMS) continue;
    const uint8_t *B = P.Bytes.data();
    std::vector<ScopeKind> Scopes;
    // Conditions whose scope is open, outermost first. Statements and options take a copy, so a
    // condition around a whole form reaches each statement in it.
    std::vector<Cond> Active;
    std::vector<size_t> OpenStatements;  // statements whose scope is open
    // Points into Sets, as CurrentForm does into Set->Forms. Both stay valid because a form set or
    // form can be added just when none is open, so neither vector grows while its pointer is in
    // use.
    FormSet *Set = nullptr;
    Form *CurrentForm = nullptr;
    // The expression being filled, or null. A condition or check opcode sets it, and its owner
    // already holds the same object.
    std::shared_ptr<Expr> Collecting;
    // Starts behind the 4-byte package header.
    for (size_t At = 4; At < P.Bytes.size();) {
      const uint8_t *Op = B + At;
      // The second byte packs two things: the low 7 bits are the opcode's length, the top bit says
      // that it opens a scope. 0x86 is a 6-byte opcode with a scope.
      size_t Length = Op[1] & 0x7F;  // the database checked the chain
      bool Scope = (Op[1] & 0x80) != 0;
      At += Length;
      uint8_t Code = Op[0];
      if (Length < MinimumLength(Code)) return EFI_INVALID_PARAMETER;
      if (Collecting) {
        if (IsExpressionOp(Code)) {
          Collecting->Ops.emplace_back(Op, Op + Length);
          if (Scope) Scopes.push_back(ScopeKind::Expression);
          continue;
        }
        // Closes a scope opened inside the expression. An END for the surrounding condition or
        // check finds another kind on the stack and goes on to the switch below.
        if (Code == EFI_IFR_END_OP && !Scopes.empty() && Scopes.back() == ScopeKind::Expression) {
          Scopes.pop_back();
          continue;
        }
        // The first opcode that is no part of an expression ends it. This opcode has not been
        // handled yet, so it goes on through the switch like any other.
        Collecting.reset();
      }
      auto OpenScope = [&](ScopeKind Kind) {
        if (Scope) Scopes.push_back(Kind);
      };
      switch (Code) {
        case EFI_IFR_FORM_SET_OP: {
          if (Set != nullptr) return EFI_INVALID_PARAMETER;  // form sets do not nest
          Sets.emplace_back();
          Set = &Sets.back();
          std::memcpy(&Set->Guid, Op + 2, sizeof(EFI_GUID));
          Set->Title = Read16(Op + 18);
          Set->Help = Read16(Op + 20);
          // Without a scope there would be no END to close the form set, and Set would stay open.
          if (!Scope) return EFI_INVALID_PARAMETER;
          Scopes.push_back(ScopeKind::FormSet);
          break;
        }
        case EFI_IFR_VARSTORE_OP:
        case EFI_IFR_VARSTORE_EFI_OP:
        case EFI_IFR_VARSTORE_NAME_VALUE_OP: {
          if (Set == nullptr) return EFI_INVALID_PARAMETER;
          Store S;
          S.Kind = Code;
          size_t NameAt = 0;
          if (Code == EFI_IFR_VARSTORE_OP) {
            std::memcpy(&S.Guid, Op + 2, sizeof(EFI_GUID));
            S.Id = Read16(Op + 18);
            S.Size = Read16(Op + 20);
            NameAt = sizeof(EFI_IFR_VARSTORE);
          } else {
            // The other two kinds put the id ahead of the GUID. A name/value store gets neither
            // size nor name, so its Data stays empty and it never counts as changed.
            S.Id = Read16(Op + 2);
            std::memcpy(&S.Guid, Op + 4, sizeof(EFI_GUID));
            if (Code == EFI_IFR_VARSTORE_EFI_OP) {
              std::memcpy(&S.Attributes, Op + 20, 4);
              // Without size and name (the first revision) no question can use it.
              if (Length > sizeof(EFI_IFR_VARSTORE_EFI)) {
                S.Size = Read16(Op + 24);
                NameAt = sizeof(EFI_IFR_VARSTORE_EFI);
              }
            }
          }
          if (NameAt != 0) {
            size_t I = NameAt;
            // Store names are one byte a character in the IFR and are widened here, since the
            // variable services and configuration headers take 16-bit text.
            for (; I < Length && Op[I] != 0; I++) S.Name.push_back(char16_t(Op[I]));
            if (I == Length) return EFI_INVALID_PARAMETER;  // name not terminated
          }
          // Both copies start as equal zeros, so a store that cannot be loaded later reads as zero
          // and unchanged.
          S.Data.assign(S.Size, 0);
          S.Loaded = S.Data;
          Set->Stores.push_back(std::move(S));
          OpenScope(ScopeKind::Other);
          break;
        }
        case EFI_IFR_FORM_OP: {
          // Forms do not nest, and a form without a scope could not be closed by an END.
          if (Set == nullptr || CurrentForm != nullptr || !Scope) return EFI_INVALID_PARAMETER;
          Set->Forms.emplace_back();
          CurrentForm = &Set->Forms.back();
          CurrentForm->Id = Read16(Op + 2);
          CurrentForm->Title = Read16(Op + 4);
          Scopes.push_back(ScopeKind::Form);
          break;
        }
        case EFI_IFR_SUBTITLE_OP:
        case EFI_IFR_TEXT_OP:
        case EFI_IFR_RESET_BUTTON_OP:
        case EFI_IFR_CHECKBOX_OP:
        case EFI_IFR_ONE_OF_OP:
        case EFI_IFR_NUMERIC_OP:
        case EFI_IFR_STRING_OP:
        case EFI_IFR_PASSWORD_OP:
        case EFI_IFR_ACTION_OP:
        case EFI_IFR_REF_OP:
        case EFI_IFR_DATE_OP:
        case EFI_IFR_TIME_OP:
        case EFI_IFR_ORDERED_LIST_OP: {
          if (CurrentForm == nullptr) return EFI_INVALID_PARAMETER;
          Statement S;
          S.Op = Code;
          S.Prompt = Read16(Op + 2);
          S.Help = Read16(Op + 4);
          S.Conds = Active;
          S.IsQuestion = Code != EFI_IFR_SUBTITLE_OP && Code != EFI_IFR_TEXT_OP && Code != EFI_IFR_RESET_BUTTON_OP;
          // Fields of the opcode's own kind start here: offset 6 for a plain statement (2 header
          // bytes, prompt, help), offset 13 for a question, whose header adds id, store id, store
          // offset and flags.
          const uint8_t *After = Op + 2 + sizeof(EFI_IFR_STATEMENT_HEADER);
          if (S.IsQuestion) {
            S.QuestionId = Read16(Op + 6);
            S.VarStoreId = Read16(Op + 8);
            S.VarOffset = Read16(Op + 10);
            S.QuestionFlags = Op[12];
            After = Op + 13;
          }
          size_t Rest = Length - size_t(After - Op);
          switch (Code) {
            case EFI_IFR_SUBTITLE_OP:
              S.Flags = After[0];
              break;
            case EFI_IFR_TEXT_OP:
              S.TextTwo = Read16(After);
              break;
            case EFI_IFR_CHECKBOX_OP:
              S.Flags = After[0];
              S.Width = 1;
              break;
            case EFI_IFR_ONE_OF_OP:
            case EFI_IFR_NUMERIC_OP: {
              S.Flags = After[0];
              // The size bits count powers of two: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
              S.Width = size_t(1) << (S.Flags & EFI_IFR_NUMERIC_SIZE);
              // Flags, then minimum, maximum and step at the question's own width. A 2-byte number
              // needs 1 + 3 * 2 = 7 bytes here.
              if (Rest < 1 + 3 * S.Width) return EFI_INVALID_PARAMETER;
              S.Min = ReadLe(After + 1, S.Width);
              S.Max = ReadLe(After + 1 + S.Width, S.Width);
              S.Step = ReadLe(After + 1 + 2 * S.Width, S.Width);
              break;
            }
            case EFI_IFR_STRING_OP:
              S.MinLength = After[0];
              S.MaxLength = After[1];
              S.Flags = After[2];
              // Room for MaxLength 16-bit characters and no terminator. A text of full length ends
              // at the end of the field, which is why QuestionValue stops at Width as well as at a
              // zero.
              S.Width = size_t(S.MaxLength) * 2;
              break;
            case EFI_IFR_PASSWORD_OP:
              S.MinLength = Read16(After);
              S.MaxLength = Read16(After + 2);
              S.Width = size_t(S.MaxLength) * 2;
              break;
            case EFI_IFR_ACTION_OP:
              // The short form of the opcode carries no configuration string. QuestionConfig then
              // stays 0 and Choose routes nothing.
              if (Rest >= 2) S.QuestionConfig = Read16(After);
              break;
            case EFI_IFR_REF_OP:
              S.RefForm = Read16(After);
              break;
            default:
              // Dates, times and ordered lists keep Width 0. They get no storage, read as
              // undefined, and Change turns them down.
              break;
          }
          // Stores are searched as parsed so far, so a question finds just those declared ahead of
          // it. Store id 0 means the question has no store and is not an error.
          if (S.IsQuestion && S.VarStoreId != 0 && S.Width != 0) {
            for (size_t I = 0; I < Set->Stores.size(); I++) {
              const Store &St = Set->Stores[I];
              if (St.Id != S.VarStoreId) continue;
              // The bounds check that ValueBytes relies on. With a store of 6 bytes, a 2-byte
              // value at offset 4 fits and one at offset 5 does not. Widening to size_t keeps the
              // sum from wrapping at 16 bits.
              if (St.Kind != EFI_IFR_VARSTORE_NAME_VALUE_OP && size_t(S.VarOffset) + S.Width <= St.Size) S.Store = int(I);
            }
            S.StorageBad = S.Store < 0;
          }
          // A question whose store did not fit gets local bytes too, so reads still have something
          // to point at; StorageBad is what keeps Change and TakeValue from writing them.
          if (S.Store < 0 && S.Width != 0) S.Local.assign(S.Width, 0);
          Set->Statements.push_back(std::move(S));
          CurrentForm->Statements.push_back(Set->Statements.size() - 1);
          // Just a statement with a scope can own the options, defaults and checks that follow.
          // One without a scope has no END, so pushing it would pair the wrong END with it.
          if (Scope) {
            Scopes.push_back(ScopeKind::Statement);
            OpenStatements.push_back(Set->Statements.size() - 1);
          }
          break;
        }
        case EFI_IFR_ONE_OF_OPTION_OP: {
          if (OpenStatements.empty() || Set == nullptr) return EFI_INVALID_PARAMETER;
          Option O;
          O.Text = Read16(Op + 2);
          O.Flags = Op[4];
          size_t Size = ValueSize(Op[5]);
          // A type without a size here, or an opcode too short for its value, leaves the option at
          // 0.
          if (Size != 0 && Length >= 6 + Size) O.Value = ReadLe(Op + 6, Size);
          // The copy also contains the conditions around the question itself, not just those
          // around the option.
          O.Conds = Active;
          Set->Statements[OpenStatements.back()].Options.push_back(O);
          OpenScope(ScopeKind::Other);
          break;
        }
        case EFI_IFR_DEFAULT_OP: {
          // A constant default of a numeric kind seeds a question without storage.
          if (!OpenStatements.empty() && Set != nullptr) {
            Statement &S = Set->Statements[OpenStatements.back()];
            size_t Size = ValueSize(Op[4]);
            // Default id 0 is the standard default; others are passed over. A question in a store
            // takes nothing from here, because its value comes from the variable or the driver in
            // LoadStores.
            if (S.Store < 0 && !S.Local.empty() && Size != 0 && Length >= 5 + Size && Read16(Op + 2) == 0) {
              uint64_t V = ReadLe(Op + 5, Size);
              for (size_t I = 0; I < S.Local.size() && I < 8; I++) S.Local[I] = uint8_t(V >> (8 * I));
            }
          }
          OpenScope(ScopeKind::Other);
          break;
        }
        case EFI_IFR_SUPPRESS_IF_OP:
        case EFI_IFR_GRAY_OUT_IF_OP:
        case EFI_IFR_DISABLE_IF_OP: {
          if (!Scope) return EFI_INVALID_PARAMETER;
          Collecting = std::make_shared<Expr>();
          CondKind Kind = Code == EFI_IFR_SUPPRESS_IF_OP ? CondKind::Suppress : Code == EFI_IFR_GRAY_OUT_IF_OP ? CondKind::GrayOut : CondKind::Disable;
          // Pushed before the expression has been read; the shared pointer lets the opcodes that
          // follow fill it. The END of this scope pops it again, so Active and the Condition
          // entries on Scopes must stay in step.
          Active.push_back({Kind, Collecting});
          Scopes.push_back(ScopeKind::Condition);
          break;
        }
        case EFI_IFR_INCONSISTENT_IF_OP:
        case EFI_IFR_NO_SUBMIT_IF_OP:
        case EFI_IFR_WARNING_IF_OP: {
          if (!Scope || OpenStatements.empty() || Set == nullptr) return EFI_INVALID_PARAMETER;
          Collecting = std::make_shared<Expr>();
          // The check belongs to the innermost open statement. Its expression is collected from
          // the opcodes up to its END.
          Set->Statements[OpenStatements.back()].Checks.push_back({Code, Read16(Op + 2), Collecting});
          Scopes.push_back(ScopeKind::Check);
          break;
        }
        case EFI_IFR_END_OP: {
          if (Scopes.empty()) return EFI_INVALID_PARAMETER;
          // Undoes what the matching opcode set up. Active and OpenStatements are stacks of their
          // own, each popped just for its own kind, so a new scope kind that pushes to one needs
          // its pop here.
          ScopeKind Kind = Scopes.back();
          Scopes.pop_back();
          if (Kind == ScopeKind::Condition) Active.pop_back();
          if (Kind == ScopeKind::Statement) OpenStatements.pop_back();
          if (Kind == ScopeKind::Form) CurrentForm = nullptr;
          if (Kind == ScopeKind::FormSet) {
            Set = nullptr;
            CurrentForm = nullptr;
          }
          break;
        }
        default:
          // Opcodes this browser does not use are skipped, but their scope is still counted;
          // otherwise their END would close the scope around them.
          OpenScope(ScopeKind::Other);
          break;
      }
    }
    if (!Scopes.empty()) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// ---- Session ------------------------------------------------------------------

struct Value {
  // The result of reading a question or of one step of an expression. Boolean and Number both use
  // N, Text uses S. Undefined stands for what has no value and is passed on by most operators
  // instead of stopping the evaluation.
  enum Kind { Undefined, Boolean, Number, Text } K = Undefined;
  uint64_t N = 0;
  std::u16string S;
};

// One open form set with its edited values. Open must succeed before the other methods are used,
// since they follow FS without a check. FS points into Sets and the host state keeps this object's
// address, so after Open neither Sets may change nor the object move.
class Session {
 public:
  State *S = nullptr;
  PackageList *List = nullptr;
  EFI_HII_HANDLE Handle = nullptr;
  // Every form set of the list, parsed afresh for this session; edits to questions and stores stay
  // in here until Submit.
  std::vector<FormSet> Sets;
  FormSet *FS = nullptr;
  // Position in FS->Forms, not the form's id. Choose moves it when a reference is followed.
  size_t FormIndex = 0;
  // Set once by Exit and never taken back. Find and Submit then answer EFI_ACCESS_DENIED, while
  // the values can still be read.
  bool Exited = false;
  // The last request other than NONE that a callback made, even one whose callback failed and
  // which was therefore not carried out.
  EFI_BROWSER_ACTION_REQUEST LastRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  std::vector<std::string> Log;
  // Null when the list has no driver or the driver lacks the protocol; Call then reports
  // EFI_UNSUPPORTED, which its callers take as no objection.
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access = nullptr;

  std::string Language() const { return DisplayLanguage(List); }

  // Id 0 is no string and gives an empty text. An id that is not found gives a visible
  // placeholder, such as <string 7>, so rendering goes on.
  std::u16string Text(uint16_t Id) const {
    if (Id == 0) return u"";
    auto T = LookupString(List, Id, Language());
    if (!T) T = LookupString(List, Id, "");
    return T ? *T : u"<string " + ToUtf16(std::to_string(Id)) + u">";
  }

  Form &CurrentForm() { return FS->Forms[FormIndex]; }
  const Form &CurrentForm() const { return FS->Forms[FormIndex]; }

  // Searches the whole form set and not just the current form, because an expression may refer to
  // a question on another form. With duplicate ids the first one wins.
  Statement *Question(uint16_t Id) {
    for (auto &St : FS->Statements)
      if (St.IsQuestion && St.QuestionId == Id) return &St;
    return nullptr;
  }

  // Points into a vector owned by the session. The parser has checked that Width bytes follow.
  // Take the pointer again after a driver was called, because BrowserCallback can assign the
  // store's Data meanwhile. Null means the question takes no bytes.
  uint8_t *ValueBytes(Statement &St) {
    if (St.Store >= 0) return FS->Stores[size_t(St.Store)].Data.data() + St.VarOffset;
    return St.Local.empty() ? nullptr : St.Local.data();
  }

  // Decodes the edited bytes by the kind of question. An unknown id, a question without bytes or a
  // kind not listed gives Undefined, which expressions then carry along.
  Value QuestionValue(uint16_t Id) {
    Value V;
    Statement *St = Question(Id);
    if (St == nullptr) return V;
    uint8_t *Bytes = ValueBytes(*St);
    if (Bytes == nullptr) return V;
    switch (St->Op) {
      case EFI_IFR_CHECKBOX_OP:
        V.K = Value::Boolean;
        V.N = Bytes[0] != 0;
        break;
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP:
        V.K = Value::Number;
        V.N = ReadLe(Bytes, St->Width);
        break;
      case EFI_IFR_STRING_OP:
      case EFI_IFR_PASSWORD_OP:
        V.K = Value::Text;
        for (size_t I = 0; I + 1 < St->Width; I += 2) {
          char16_t C = char16_t(Bytes[I] | Bytes[I + 1] << 8);
          if (C == 0) break;
          V.S.push_back(C);
        }
        break;
      default:
        break;
    }
    return V;
  }

  // Evaluates an expression; nothing when it cannot be evaluated.
  std::optional<bool> Evaluate(const Expr &E) {
    // Operands are pushed and operators pop them. For the opcodes 7, 5, greater-than, the stack
    // holds 7 and 5; C pops 5, A pops 7, and 7 > 5 leaves true. Popping from an empty stack ends
    // the evaluation without a result.
    std::vector<Value> Stack;
    auto Pop = [&](Value &V) {
      if (Stack.empty()) return false;
      V = Stack.back();
      Stack.pop_back();
      return true;
    };
    auto Bool = [](bool B) {
      Value V;
      V.K = Value::Boolean;
      V.N = B;
      return V;
    };
    auto Num = [](uint64_t N) {
      Value V;
      V.K = Value::Number;
      V.N = N;
      return V;
    };
    for (auto &Op : E.Ops) {
      const uint8_t *B = Op.data();
      Value A, C;
      switch (B[0]) {
        case EFI_IFR_EQ_ID_VAL_OP: {
          Value Q = QuestionValue(Read16(B + 2));
          // A text or undefined question makes the comparison undefined and not false. The
          // difference shows under a NOT, which would turn false into true but leaves undefined as
          // it is.
          Stack.push_back(Q.K == Value::Number || Q.K == Value::Boolean ? Bool(Q.N == Read16(B + 4)) : Value{});
          break;
        }
        case EFI_IFR_EQ_ID_ID_OP: {
          Value Q1 = QuestionValue(Read16(B + 2)), Q2 = QuestionValue(Read16(B + 4));
          if (Q1.K == Value::Undefined || Q2.K == Value::Undefined)
            Stack.push_back(Value{});
          else
            Stack.push_back(Bool(Q1.K == Value::Text ? Q1.S == Q2.S : Q1.N == Q2.N));
          break;
        }
        case EFI_IFR_EQ_ID_VAL_LIST_OP: {
          Value Q = QuestionValue(Read16(B + 2));
          size_t Count = Read16(B + 4);
          // The count comes from the IFR and may claim more values than the opcode holds. Three
          // values need 6 + 2 * 3 = 12 bytes.
          if (Op.size() < 6 + 2 * Count) return std::nullopt;
          bool Found = false;
          for (size_t I = 0; I < Count; I++) Found = Found || Q.N == Read16(B + 6 + 2 * I);
          Stack.push_back(Q.K == Value::Number || Q.K == Value::Boolean ? Bool(Found) : Value{});
          break;
        }
        case EFI_IFR_QUESTION_REF1_OP:
          Stack.push_back(QuestionValue(Read16(B + 2)));
          break;
        case EFI_IFR_UINT8_OP: Stack.push_back(Num(B[2])); break;
        case EFI_IFR_UINT16_OP: Stack.push_back(Num(ReadLe(B + 2, 2))); break;
        case EFI_IFR_UINT32_OP: Stack.push_back(Num(ReadLe(B + 2, 4))); break;
        case EFI_IFR_UINT64_OP: Stack.push_back(Num(ReadLe(B + 2, 8))); break;
        case EFI_IFR_TRUE_OP: Stack.push_back(Bool(true)); break;
        case EFI_IFR_FALSE_OP: Stack.push_back(Bool(false)); break;
        case EFI_IFR_ZERO_OP: Stack.push_back(Num(0)); break;
        case EFI_IFR_ONE_OP: Stack.push_back(Num(1)); break;
        case EFI_IFR_ONES_OP: Stack.push_back(Num(UINT64_MAX)); break;
        case EFI_IFR_UNDEFINED_OP: Stack.push_back(Value{}); break;
        case EFI_IFR_NOT_OP:
          if (!Pop(A)) return std::nullopt;
          Stack.push_back(A.K == Value::Boolean ? Bool(!A.N) : Value{});
          break;
        case EFI_IFR_AND_OP:
        case EFI_IFR_OR_OP:
          // The right operand was pushed last, so it is popped first, here and in the operators
          // below. For subtraction and ordering a swap would change the result.
          if (!Pop(C) || !Pop(A)) return std::nullopt;
          // Both sides must be booleans. There is no short cut: false AND undefined is undefined,
          // not false.
          if (A.K != Value::Boolean || C.K != Value::Boolean)
            Stack.push_back(Value{});
          else
            Stack.push_back(Bool(B[0] == EFI_IFR_AND_OP ? (A.N && C.N) : (A.N || C.N)));
          break;
        case EFI_IFR_EQUAL_OP:
        case EFI_IFR_NOT_EQUAL_OP:
        case EFI_IFR_GREATER_THAN_OP:
        case EFI_IFR_GREATER_EQUAL_OP:
        case EFI_IFR_LESS_THAN_OP:
        case EFI_IFR_LESS_EQUAL_OP: {
          if (!Pop(C) || !Pop(A)) return std::nullopt;
          // Text compares just with text. A boolean and a number may be mixed, because both keep
          // their value in N, with true as 1.
          if (A.K == Value::Undefined || C.K == Value::Undefined || (A.K == Value::Text) != (C.K == Value::Text)) {
            Stack.push_back(Value{});
            break;
          }
          int Order = A.K == Value::Text ? A.S.compare(C.S) : (A.N < C.N ? -1 : A.N > C.N ? 1 : 0);
          bool R = false;
          switch (B[0]) {
            case EFI_IFR_EQUAL_OP: R = Order == 0; break;
            case EFI_IFR_NOT_EQUAL_OP: R = Order != 0; break;
            case EFI_IFR_GREATER_THAN_OP: R = Order > 0; break;
            case EFI_IFR_GREATER_EQUAL_OP: R = Order >= 0; break;
            case EFI_IFR_LESS_THAN_OP: R = Order < 0; break;
            default: R = Order <= 0; break;
          }
          Stack.push_back(Bool(R));
          break;
        }
        case EFI_IFR_BITWISE_AND_OP:
        case EFI_IFR_BITWISE_OR_OP:
        case EFI_IFR_ADD_OP:
        case EFI_IFR_SUBTRACT_OP:
          if (!Pop(C) || !Pop(A)) return std::nullopt;
          if (A.K != Value::Number || C.K != Value::Number) {
            Stack.push_back(Value{});
            break;
          }
          // Unsigned 64-bit arithmetic that wraps: 3 - 5 gives 0xFFFFFFFFFFFFFFFE, which a later
          // comparison treats as a very large number.
          Stack.push_back(Num(B[0] == EFI_IFR_BITWISE_AND_OP ? (A.N & C.N)
                              : B[0] == EFI_IFR_BITWISE_OR_OP ? (A.N | C.N)
                              : B[0] == EFI_IFR_ADD_OP        ? A.N + C.N
                                                              : A.N - C.N));
          break;
        case EFI_IFR_BITWISE_NOT_OP:
          if (!Pop(A)) return std::nullopt;
          Stack.push_back(A.K == Value::Number ? Num(~A.N) : Value{});
          break;
        default:
          return std::nullopt;  // an expression this browser does not evaluate
      }
    }
    // A complete expression leaves exactly one value. An empty one, or one with operands left
    // over, has no result.
    if (Stack.size() != 1) return std::nullopt;
    const Value &R = Stack.back();
    // A number counts as true when it is not zero. Text and undefined have no truth value.
    if (R.K == Value::Boolean || R.K == Value::Number) return R.N != 0;
    return std::nullopt;
  }

  // True when one condition of the asked group holds: the gray-out ones, or else the suppress and
  // disable ones. An expression without a result counts as not holding, so a statement stays
  // visible and usable when its condition cannot be evaluated.
  bool Holds(const std::vector<Cond> &Conds, bool GrayOut) {
    for (auto &C : Conds) {
      if ((C.Kind == CondKind::GrayOut) != GrayOut) continue;
      if (Evaluate(*C.E).value_or(false)) return true;
    }
    return false;
  }
  bool Suppressed(const Statement &St) { return Holds(St.Conds, false); }
  bool GrayedOut(const Statement &St) { return Holds(St.Conds, true); }

  // ---- Driver calls ----

  // A driver that draws its own message box waits for a key: one is ready
  // for it (unless the script queued keys itself) and taken back if unused.
  template <typename F>
  EFI_STATUS WithKey(F Run) {
    // Calls that may run driver code go through here. The key is added just when none is waiting,
    // so keys queued by a script are read first and are not used up by the clean-up below.
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In = S->P->SystemTable()->ConIn;
    bool Added = false;
    if (S->AnswerConsolePopups && In != nullptr && In->WaitForKey != nullptr &&
        S->P->BootServices()->CheckEvent(In->WaitForKey) == EFI_NOT_READY) {
      S->P->QueueKeys(u"\r");
      Added = true;
    }
    EFI_STATUS Status = Run();
    if (Added) {
      EFI_INPUT_KEY Key;
      // Takes back the added key if the driver did not read it; left in the queue, it would answer
      // some later prompt. If the driver did read it, the status of this read does not matter.
      In->ReadKeyStroke(In, &Key);
    }
    return Status;
  }

  // Builds the configuration text for one store: a header, then one block for every question kept
  // in it, on all forms. WithValues gives the text Submit routes; without it each block is cut
  // before its &VALUE= part, which is the request LoadStores sends. A store no question uses gives
  // an empty string.
  std::u16string StoreRequest(size_t StoreIndex, bool WithValues) {
    Store &St = FS->Stores[StoreIndex];
    std::u16string Text = BuildHeader(St.Guid, St.Name, List->Driver);
    bool Any = false;
    for (auto &Q : FS->Statements) {
      if (Q.Store != int(StoreIndex)) continue;
      Any = true;
      std::u16string Block = BlockText(Q.VarOffset, Q.Width, St.Data.data());
      if (!WithValues) Block.resize(Block.find(u"&VALUE="));
      Text += u"&" + Block;
    }
    return Any ? Text : u"";
  }

  // Fills each store from its variable or from the driver. A failure is logged but does not stop
  // the session: the store keeps its zeros and the form opens all the same.
  void LoadStores() {
    for (size_t I = 0; I < FS->Stores.size(); I++) {
      Store &St = FS->Stores[I];
      if (St.Kind == EFI_IFR_VARSTORE_EFI_OP) {
        // A declaration without a size has nothing to read, and no question can lie in it.
        if (St.Size == 0) continue;
        UINTN Size = St.Size;
        std::vector<uint8_t> Data(St.Size, 0);
        EFI_STATUS Status = S->P->RuntimeServices()->GetVariable(const_cast<CHAR16 *>(St.Name.c_str()), &St.Guid, nullptr, &Size, Data.data());
        // Data is replaced just on success. A variable shorter than the store leaves zeros behind
        // it, and a longer one fails with a buffer error and is not used at all.
        if (!EFI_ERROR(Status)) St.Data = Data;
        Log.push_back("GetVariable " + StatusText(Status));
      } else if (St.Kind == EFI_IFR_VARSTORE_OP) {
        std::u16string Request = StoreRequest(I, false);
        if (Request.empty()) continue;
        CHAR16 *Text = PoolString(Request);
        if (Text == nullptr) continue;
        EFI_STRING Progress = nullptr, Results = nullptr;
        // The driver is reached through the routing protocol and not called directly, so the
        // header in the request decides who answers.
        EFI_STATUS Status = WithKey([&] { return S->Routing.ExtractConfig(&S->Routing, Text, &Progress, &Results); });
        Log.push_back("ExtractConfig " + StatusText(Status));
        if (!EFI_ERROR(Status) && Results != nullptr) {
          // The values are the first part; default values may follow in
          // further parts ("&GUID=...&ALTCFG=...").
          std::u16string All(Results);
          auto Parts = SplitConfig(All);
          // Just the first part is converted. Passing on the parts behind it would lay the
          // alternative values over the current ones.
          std::u16string First = All.substr(0, Parts.front().second);
          std::vector<uint8_t> Data(St.Size, 0);
          UINTN Size = Data.size();
          EFI_STRING Where = nullptr;
          // Converted into a fresh zeroed buffer, so bytes that no block names are zero and a
          // failed conversion leaves St.Data alone.
          EFI_STATUS Copy = S->Routing.ConfigToBlock(&S->Routing, First.data(), Data.data(), &Size, &Where);
          if (!EFI_ERROR(Copy))
            St.Data = Data;
          else
            Log.push_back("ConfigToBlock " + StatusText(Copy));
        }
        FreePoolBuffer(Results);
        FreePoolBuffer(Text);
      }
      // From here on a difference between the two copies means an edit.
      St.Loaded = St.Data;
    }
  }

  // The value a callback receives for a question.
  void CallbackValue(Statement &St, UINT8 &Type, EFI_IFR_TYPE_VALUE &V) {
    // Cleared whole, so the upper bytes of the union are zero when the value is narrower than the
    // union.
    std::memset(&V, 0, sizeof(V));
    Type = EFI_IFR_TYPE_UNDEFINED;
    uint8_t *Bytes = ValueBytes(St);
    switch (St.Op) {
      case EFI_IFR_CHECKBOX_OP:
        Type = EFI_IFR_TYPE_BOOLEAN;
        V.b = Bytes != nullptr && Bytes[0] != 0;
        break;
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP:
        // The size bits of the flags, 0 to 3, equal the IFR type numbers for 8, 16, 32 and 64-bit
        // values, so no table is needed.
        Type = UINT8(St.Flags & EFI_IFR_NUMERIC_SIZE);
        if (Bytes != nullptr) V.u64 = ReadLe(Bytes, St.Width);
        break;
      case EFI_IFR_STRING_OP:
      case EFI_IFR_PASSWORD_OP: {
        Type = EFI_IFR_TYPE_STRING;
        std::u16string Text = QuestionValue(St.QuestionId).S;
        std::string Lang = Language();
        // Text goes to a driver as a string id, not as a pointer. The first callback creates the
        // string and later ones overwrite it with the present text. If creation fails the id stays
        // 0, and the driver is called with that.
        if (St.ValueString == 0) {
          EFI_STRING_ID Id = 0;
          if (!EFI_ERROR(S->String.NewString(&S->String, Handle, &Id, reinterpret_cast<const CHAR8 *>(Lang.c_str()), nullptr,
                                             const_cast<CHAR16 *>(Text.c_str()), nullptr)))
            St.ValueString = Id;
        } else {
          S->String.SetString(&S->String, Handle, St.ValueString, reinterpret_cast<const CHAR8 *>(Lang.c_str()),
                              const_cast<CHAR16 *>(Text.c_str()), nullptr);
        }
        V.string = St.ValueString;
        break;
      }
      case EFI_IFR_ACTION_OP:
        Type = EFI_IFR_TYPE_ACTION;
        V.string = St.QuestionConfig;
        break;
      case EFI_IFR_REF_OP:
        Type = EFI_IFR_TYPE_REF;
        V.ref.FormId = St.RefForm;
        break;
      default:
        break;
    }
  }

  static const char *ActionName(EFI_BROWSER_ACTION A) {
    switch (A) {
      case EFI_BROWSER_ACTION_CHANGING: return "CHANGING";
      case EFI_BROWSER_ACTION_CHANGED: return "CHANGED";
      case EFI_BROWSER_ACTION_RETRIEVE: return "RETRIEVE";
      case EFI_BROWSER_ACTION_FORM_OPEN: return "FORM_OPEN";
      case EFI_BROWSER_ACTION_FORM_CLOSE: return "FORM_CLOSE";
      case EFI_BROWSER_ACTION_SUBMITTED: return "SUBMITTED";
      default: return "OTHER";
    }
  }

  // Calls the driver's callback for a question; EFI_UNSUPPORTED when it has none.
  EFI_STATUS Call(EFI_BROWSER_ACTION Action, Statement &St, EFI_BROWSER_ACTION_REQUEST &Request) {
    // Cleared first, so callers can hand the request to CarryOut whatever happened here. The
    // caller decides whether to carry it out; CallForm and Submit do not.
    Request = EFI_BROWSER_ACTION_REQUEST_NONE;
    if (!St.Callback() || Access == nullptr) return EFI_UNSUPPORTED;
    UINT8 Type;
    EFI_IFR_TYPE_VALUE V;
    // Builds the argument from the bytes now in the store. That is why Change writes the proposed
    // value before it calls this.
    CallbackValue(St, Type, V);
    EFI_STATUS Status = WithKey([&] { return Access->Callback(Access, Action, St.QuestionId, Type, &V, &Request); });
    Log.push_back(std::string("Callback ") + ActionName(Action) + " " + std::to_string(St.QuestionId) + " " + StatusText(Status));
    // Recorded ahead of the error check, so a request from a failed callback is reported but not
    // acted on.
    if (Request != EFI_BROWSER_ACTION_REQUEST_NONE) LastRequest = Request;
    if (EFI_ERROR(Status)) {
      Request = EFI_BROWSER_ACTION_REQUEST_NONE;  // only a successful callback's request is carried out
    } else if (Action == EFI_BROWSER_ACTION_RETRIEVE || Action == EFI_BROWSER_ACTION_CHANGING || Action == EFI_BROWSER_ACTION_CHANGED) {
      // After these three actions the driver may have changed the value in place, and it is copied
      // back into the store. On opening, closing and submitting, a changed value is not taken.
      TakeValue(St, Type, V);
    }
    return Status;
  }

  // A callback may hand back the value the question is to have.
  void TakeValue(Statement &St, UINT8 Type, const EFI_IFR_TYPE_VALUE &V) {
    uint8_t *Bytes = ValueBytes(St);
    // Without this a question whose store does not fit would seem to take a value that Submit
    // never sends.
    if (Bytes == nullptr || St.StorageBad) return;
    if (Type == EFI_IFR_TYPE_BOOLEAN) {
      Bytes[0] = V.b ? 1 : 0;
    } else if (Type <= EFI_IFR_TYPE_NUM_SIZE_64 && (St.Op == EFI_IFR_NUMERIC_OP || St.Op == EFI_IFR_ONE_OF_OP)) {
      // Written little-endian at the question's width, whatever size the callback named: 0x1234 in
      // a 2-byte question becomes 34 12.
      for (size_t I = 0; I < St.Width; I++) Bytes[I] = uint8_t(V.u64 >> (8 * I));
    } else if (Type == EFI_IFR_TYPE_STRING && V.string != 0) {
      auto Text = LookupString(List, V.string, Language());
      if (!Text) return;
      // Clears the old text first, so a shorter one ends in zeros. A longer one is cut at Width:
      // with 8 bytes, 4 characters are kept.
      std::memset(Bytes, 0, St.Width);
      for (size_t I = 0; I < Text->size() && 2 * I + 1 < St.Width; I++) {
        Bytes[2 * I] = uint8_t((*Text)[I]);
        Bytes[2 * I + 1] = uint8_t((*Text)[I] >> 8);
      }
    }
  }

  // Tells the driver about one event for each question of the current form that has callbacks.
  // FormIndex must still name the form that is meant, so closing goes before the switch and
  // opening after it. Suppressed questions are included.
  void CallForm(EFI_BROWSER_ACTION Action) {
    for (size_t Index : CurrentForm().Statements) {
      EFI_BROWSER_ACTION_REQUEST Request;
      Call(Action, FS->Statements[Index], Request);
    }
  }

  // Performs what a callback asked for. The session may be over when this returns, so callers
  // check Exited before they go on with the question.
  EFI_STATUS CarryOut(EFI_BROWSER_ACTION_REQUEST Request) {
    if (Request == EFI_BROWSER_ACTION_REQUEST_NONE) return EFI_SUCCESS;
    LastRequest = Request;
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Request) {
      case EFI_BROWSER_ACTION_REQUEST_SUBMIT:
      case EFI_BROWSER_ACTION_REQUEST_FORM_SUBMIT_EXIT:
      case EFI_BROWSER_ACTION_REQUEST_RESET:
        Status = Submit();
        // After a refused or failed submit the session stays open, with the edits still in place.
        if (!EFI_ERROR(Status)) Exit();
        break;
      case EFI_BROWSER_ACTION_REQUEST_EXIT:
      case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT:
        // The edits are dropped before Exit, so the FORM_CLOSE callbacks see the loaded values
        // again.
        Discard();
        Exit();
        break;
      case EFI_BROWSER_ACTION_REQUEST_FORM_APPLY:
        Status = Submit();
        break;
      case EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD:
        Discard();
        break;
      default:
        break;
    }
    return Status;
  }

  bool Changed() const {
    for (auto &St : FS->Stores)
      if (St.Data != St.Loaded) return true;
    return false;
  }

  // Works in three steps: the no-submit checks, the changed stores, then the SUBMITTED callbacks.
  // Checks and callbacks cover the whole form set, not just the form shown. The callbacks go out
  // even when no store had changed.
  EFI_STATUS Submit() {
    if (Exited) return EFI_ACCESS_DENIED;
    for (auto &St : FS->Statements) {
      // A hidden question cannot be corrected by the user, so its checks must not block the
      // submit.
      if (Suppressed(St)) continue;
      for (auto &C : St.Checks) {
        if (C.Op == EFI_IFR_NO_SUBMIT_IF_OP && Evaluate(*C.E).value_or(false)) {
          ShowPopup(EfiHiiPopupStyleError, EfiHiiPopupTypeOk, Text(C.Message));
          return EFI_ACCESS_DENIED;
        }
      }
    }
    for (size_t I = 0; I < FS->Stores.size(); I++) {
      Store &St = FS->Stores[I];
      // Stores without edits are not written again. This also passes over stores of size 0, whose
      // two copies are both empty.
      if (St.Data == St.Loaded) continue;
      EFI_STATUS Status = EFI_SUCCESS;
      if (St.Kind == EFI_IFR_VARSTORE_EFI_OP) {
        Status = S->P->RuntimeServices()->SetVariable(const_cast<CHAR16 *>(St.Name.c_str()), &St.Guid, St.Attributes, St.Data.size(),
                                                      St.Data.data());
        Log.push_back("SetVariable " + StatusText(Status));
      } else if (St.Kind == EFI_IFR_VARSTORE_OP) {
        // Sends every question of the store, not just the edited ones.
        CHAR16 *Config = PoolString(StoreRequest(I, true));
        if (Config == nullptr) return EFI_OUT_OF_RESOURCES;
        EFI_STRING Progress = nullptr;
        Status = WithKey([&] { return S->Routing.RouteConfig(&S->Routing, Config, &Progress); });
        Log.push_back("RouteConfig " + StatusText(Status));
        FreePoolBuffer(Config);
      }
      if (EFI_ERROR(Status)) {
        ShowPopup(EfiHiiPopupStyleError, EfiHiiPopupTypeOk, u"Submit failed: " + ToUtf16(StatusText(Status)));
        // Stops at the first failure. Stores written before it stay written and count as loaded,
        // so a second Submit sends just the rest.
        return Status;
      }
      St.Loaded = St.Data;
    }
    for (auto &St : FS->Statements) {
      EFI_BROWSER_ACTION_REQUEST Request;
      // A request made by these callbacks is not carried out. Doing so could lead back into
      // Submit.
      Call(EFI_BROWSER_ACTION_SUBMITTED, St, Request);
    }
    return EFI_SUCCESS;
  }

  void Discard() {
    for (auto &St : FS->Stores) St.Data = St.Loaded;
  }

  // Ends the session once; a second call does nothing. Unsubmitted edits are neither sent nor
  // discarded.
  void Exit() {
    if (Exited) return;
    // Called while the session is still registered, so a driver can reach its values through
    // BrowserCallback during FORM_CLOSE.
    CallForm(EFI_BROWSER_ACTION_FORM_CLOSE);
    Exited = true;
    auto &Open = S->Sessions;
    Open.erase(std::remove(Open.begin(), Open.end(), this), Open.end());
  }

  // A question or statement of the current form a user can reach.
  Statement *Find(const std::string *Prompt, uint16_t Id, EFI_STATUS &Status) {
    // Searches the current form by prompt text, or by question id when Prompt is null. The reason
    // for a null result goes into Status, which Change and Choose return unchanged.
    Status = EFI_NOT_FOUND;
    if (Exited) {
      Status = EFI_ACCESS_DENIED;
      return nullptr;
    }
    for (size_t Index : CurrentForm().Statements) {
      Statement &St = FS->Statements[Index];
      bool Match = Prompt != nullptr ? ToUtf8(Text(St.Prompt)) == *Prompt : (St.IsQuestion && St.QuestionId == Id);
      // Hidden statements are passed over and not refused, so of two with the same prompt the
      // visible one is found.
      if (!Match || Suppressed(St)) continue;
      Status = EFI_SUCCESS;
      return &St;
    }
    return nullptr;
  }

  static std::string Lower(std::string T) {
    for (char &C : T) C = char(std::tolower(static_cast<unsigned char>(C)));
    return T;
  }

  static bool ParseNumber(const std::string &T, uint64_t &V) {
    if (T.empty()) return false;
    size_t Used = 0;
    try {
      // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. An empty, too large or
      // non-numeric text fails.
      V = std::stoull(T, &Used, 0);
    } catch (...) {
      return false;
    }
    // The whole text must have been used, so "12a" is refused. stoull would wrap a negative number
    // to a huge one, hence the test for a leading minus.
    return Used == T.size() && T[0] != '-';
  }

  // The bytes a text gives a question, or a status.
  EFI_STATUS Encode(Statement &St, const std::string &Text, std::vector<uint8_t> &Bytes) {
    // Turns user text into exactly Width bytes without touching the question, so a refused text
    // changes nothing.
    Bytes.assign(St.Width, 0);
    uint64_t V = 0;
    switch (St.Op) {
      case EFI_IFR_CHECKBOX_OP: {
        std::string T = Lower(Text);
        if (T == "1" || T == "on" || T == "true" || T == "yes" || T == "x")
          Bytes[0] = 1;
        else if (!(T == "0" || T == "off" || T == "false" || T == "no" || T == ""))
          return EFI_INVALID_PARAMETER;
        return EFI_SUCCESS;
      }
      case EFI_IFR_NUMERIC_OP:
        if (!ParseNumber(Text, V) || V < St.Min || V > St.Max) return EFI_INVALID_PARAMETER;
        // Steps count from the minimum, not from zero: with minimum 1 and step 2, 3 passes and 4
        // does not. Steps 0 and 1 allow every value in range.
        if (St.Step > 1 && (V - St.Min) % St.Step != 0) return EFI_INVALID_PARAMETER;
        if (St.Width < 8 && (V >> (8 * St.Width)) != 0) return EFI_INVALID_PARAMETER;
        break;
      case EFI_IFR_ONE_OF_OP: {
        bool Found = false;
        for (auto &O : St.Options) {
          // An option that is hidden now cannot be chosen, by name or by number.
          if (Holds(O.Conds, false)) continue;
          uint64_t Number = 0;
          // The first option that matches either way wins, in the order of the IFR. A name must
          // match exactly in the display language.
          if (ToUtf8(this->Text(O.Text)) == Text || (ParseNumber(Text, Number) && Number == O.Value)) {
            V = O.Value;
            Found = true;
            break;
          }
        }
        if (!Found) return EFI_INVALID_PARAMETER;
        break;
      }
      case EFI_IFR_STRING_OP:
      case EFI_IFR_PASSWORD_OP: {
        std::u16string T = ToUtf16(Text);
        // Lengths count 16-bit units, so a character outside the basic plane takes two. The upper
        // bound also keeps the loop below inside Bytes, which holds MaxLength * 2 bytes.
        if (T.size() < St.MinLength || T.size() > St.MaxLength) return EFI_INVALID_PARAMETER;
        for (size_t I = 0; I < T.size(); I++) {
          Bytes[2 * I] = uint8_t(T[I]);
          Bytes[2 * I + 1] = uint8_t(T[I] >> 8);
        }
        return EFI_SUCCESS;
      }
      default:
        return EFI_UNSUPPORTED;
    }
    // Numbers and one-of values are stored little-endian; the other kinds have returned by now.
    for (size_t I = 0; I < St.Width; I++) Bytes[I] = uint8_t(V >> (8 * I));
    return EFI_SUCCESS;
  }

  // Edits one question: encode, CHANGING callback, checks, CHANGED callback. The question's bytes
  // go back to Old if the driver refuses or an inconsistent-if holds. Edits reach the driver's
  // storage or the variable later, through Submit. St and Found come straight from Find.
  EFI_STATUS Change(Statement *St, EFI_STATUS Found, const std::string &Text) {
    if (St == nullptr) return Found;
    if (!St->IsQuestion || St->Width == 0 || St->StorageBad) return EFI_UNSUPPORTED;
    if (GrayedOut(*St) || (St->QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) return EFI_ACCESS_DENIED;
    std::vector<uint8_t> New;
    EFI_STATUS Status = Encode(*St, Text, New);
    if (EFI_ERROR(Status)) return Status;
    uint8_t *Bytes = ValueBytes(*St);
    // Kept for putting the value back. It covers this question alone; other values a driver
    // altered in its callback stay altered.
    std::vector<uint8_t> Old(Bytes, Bytes + St->Width);
    // The callback sees the proposed value while CHANGING; an error other
    // than EFI_UNSUPPORTED keeps the old one.
    EFI_BROWSER_ACTION_REQUEST Request;
    std::memcpy(Bytes, New.data(), New.size());
    Status = Call(EFI_BROWSER_ACTION_CHANGING, *St, Request);
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) {
      // The address is taken again, because the callback may have assigned the store's Data
      // through BrowserCallback.
      std::memcpy(ValueBytes(*St), Old.data(), Old.size());
      return Status;
    }
    CarryOut(Request);
    // The driver asked to leave during CHANGING. The question must get no checks and no CHANGED
    // callback after its form was closed.
    if (Exited) return EFI_SUCCESS;
    // Run after the callback, so they judge the value the driver may have replaced. A warning
    // shows its message and the edit goes on; the first inconsistency ends it, and CHANGED is not
    // sent.
    for (auto &C : St->Checks) {
      if (C.Op == EFI_IFR_INCONSISTENT_IF_OP && Evaluate(*C.E).value_or(false)) {
        ShowPopup(EfiHiiPopupStyleError, EfiHiiPopupTypeOk, this->Text(C.Message));
        std::memcpy(ValueBytes(*St), Old.data(), Old.size());
        return EFI_INVALID_PARAMETER;
      }
      if (C.Op == EFI_IFR_WARNING_IF_OP && Evaluate(*C.E).value_or(false))
        ShowPopup(EfiHiiPopupStyleWarning, EfiHiiPopupTypeOk, this->Text(C.Message));
    }
    Status = Call(EFI_BROWSER_ACTION_CHANGED, *St, Request);
    EFI_STATUS Carried = CarryOut(Request);
    // Having no callback is not a failure of the edit.
    if (Status == EFI_UNSUPPORTED) Status = EFI_SUCCESS;
    // An error from CHANGED is returned, but the new value stays. Otherwise the caller gets the
    // result of the request, such as a failed submit.
    return EFI_ERROR(Status) ? Status : Carried;
  }

  // Activates an action or follows a reference. As in Change, an error from CHANGING stops it and
  // a missing callback does not. No value is stored.
  EFI_STATUS Choose(Statement *St, EFI_STATUS Found) {
    if (St == nullptr) return Found;
    if (St->Op != EFI_IFR_ACTION_OP && St->Op != EFI_IFR_REF_OP) return EFI_INVALID_PARAMETER;
    if (GrayedOut(*St)) return EFI_ACCESS_DENIED;
    EFI_BROWSER_ACTION_REQUEST Request;
    EFI_STATUS Status = Call(EFI_BROWSER_ACTION_CHANGING, *St, Request);
    if (EFI_ERROR(Status) && Status != EFI_UNSUPPORTED) return Status;
    CarryOut(Request);
    if (Exited) return EFI_SUCCESS;
    if (St->Op == EFI_IFR_ACTION_OP && St->QuestionConfig != 0) {
      // The string named by QuestionConfig is itself configuration text and is routed as it
      // stands. The outcome goes to the log and does not affect the returned status.
      CHAR16 *Config = PoolString(Text(St->QuestionConfig));
      if (Config == nullptr) return EFI_OUT_OF_RESOURCES;
      EFI_STRING Progress = nullptr;
      EFI_STATUS Routed = WithKey([&] { return S->Routing.RouteConfig(&S->Routing, Config, &Progress); });
      Log.push_back("RouteConfig " + StatusText(Routed));
      FreePoolBuffer(Config);
    }
    Status = Call(EFI_BROWSER_ACTION_CHANGED, *St, Request);
    EFI_STATUS Carried = CarryOut(Request);
    if (Status == EFI_UNSUPPORTED) Status = EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    if (St->Op == EFI_IFR_REF_OP && !Exited) {
      for (size_t I = 0; I < FS->Forms.size(); I++) {
        if (FS->Forms[I].Id != St->RefForm) continue;
        // The order matters, because CallForm works on the form FormIndex names: the old form is
        // closed first, then the new one is opened and its values fetched.
        CallForm(EFI_BROWSER_ACTION_FORM_CLOSE);
        FormIndex = I;
        CallForm(EFI_BROWSER_ACTION_FORM_OPEN);
        CallForm(EFI_BROWSER_ACTION_RETRIEVE);
        return Carried;
      }
      // The target is looked up in this form set alone. If it is not there, the current form stays
      // open and gets no FORM_CLOSE.
      return EFI_NOT_FOUND;
    }
    return Carried;
  }

  // The value as plain text for the host API: a checkbox as 0 or 1, numbers in decimal regardless
  // of display flags. Undefined gives an empty text.
  std::string ValueText(Statement &St) {
    if (St.StorageBad) return "<no storage>";
    Value V = QuestionValue(St.QuestionId);
    if (V.K == Value::Text) return ToUtf8(V.S);
    if (V.K == Value::Undefined) return "";
    return std::to_string(V.N);
  }

  // Gives the current form as text, one line for each statement not suppressed. Conditions are
  // evaluated anew on each call, so an edit can show or hide lines without further steps.
  std::string Render() {
    std::string Out = ToUtf8(Text(FS->Title)) + "\n";
    Out += "== " + ToUtf8(Text(CurrentForm().Title)) + " ==\n";
    for (size_t Index : CurrentForm().Statements) {
      Statement &St = FS->Statements[Index];
      if (Suppressed(St)) continue;
      std::string Prompt = ToUtf8(Text(St.Prompt));
      std::string Line;
      switch (St.Op) {
        case EFI_IFR_SUBTITLE_OP:
          Line = Prompt.empty() ? "" : "-- " + Prompt + " --";
          break;
        case EFI_IFR_TEXT_OP:
          Line = Prompt;
          if (St.TextTwo != 0) Line += "  " + ToUtf8(Text(St.TextTwo));
          break;
        case EFI_IFR_CHECKBOX_OP:
          Line = (St.StorageBad ? std::string("[?] ") : QuestionValue(St.QuestionId).N ? "[X] " : "[ ] ") + Prompt;
          break;
        case EFI_IFR_ONE_OF_OP: {
          Value V = QuestionValue(St.QuestionId);
          // Stays "?" when no visible option has the stored value, which includes the case that
          // the matching option is hidden.
          std::string Chosen = "?", Choices;
          for (auto &O : St.Options) {
            if (Holds(O.Conds, false)) continue;
            std::string Name = ToUtf8(Text(O.Text));
            if (V.K == Value::Number && O.Value == V.N) Chosen = Name;
            Choices += (Choices.empty() ? "" : " | ") + Name;
          }
          Line = Prompt + ": <" + (St.StorageBad ? "<no storage>" : Chosen) + "> {" + Choices + "}";
          break;
        }
        case EFI_IFR_NUMERIC_OP: {
          Value V = QuestionValue(St.QuestionId);
          char Number[32];
          // Signed display of a value whose top bit is set subtracts the range of its width: in
          // one byte 0xFF is 255, 255 >> 7 is not zero, and 255 - 256 shows -1. The width test
          // keeps the shift by 8 * Width below 64.
          if ((St.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_UINT_HEX)
            std::snprintf(Number, sizeof(Number), "0x%llX", static_cast<unsigned long long>(V.N));
          else if ((St.Flags & EFI_IFR_DISPLAY) == EFI_IFR_DISPLAY_INT_DEC && St.Width < 8 && (V.N >> (8 * St.Width - 1)) != 0)
            std::snprintf(Number, sizeof(Number), "%lld", static_cast<long long>(V.N) - (1ll << (8 * St.Width)));
          else
            std::snprintf(Number, sizeof(Number), "%llu", static_cast<unsigned long long>(V.N));
          Line = Prompt + ": " + (St.StorageBad ? "<no storage>" : Number);
          break;
        }
        case EFI_IFR_STRING_OP:
          Line = Prompt + ": \"" + ValueText(St) + "\"";
          break;
        case EFI_IFR_PASSWORD_OP:
          Line = Prompt + ": ********";
          break;
        case EFI_IFR_ACTION_OP:
          Line = "> " + Prompt;
          break;
        case EFI_IFR_REF_OP:
          Line = "-> " + Prompt;
          break;
        default:
          Line = Prompt + ": <not shown>";
          break;
      }
      if (St.IsQuestion && (St.QuestionFlags & EFI_IFR_FLAG_READ_ONLY) != 0) Line += " (read-only)";
      if (GrayedOut(St)) Line += " (grayed out)";
      Out += Line + "\n";
    }
    return Out;
  }

  // Prepares the session in a fixed order: parse, pick form set and form, find the driver, load
  // the stores, register, call the driver. Each error return comes before the registration, so a
  // failed session leaves no pointer behind.
  EFI_STATUS Open(EFI_HII_HANDLE H, const EFI_GUID *Guid, uint16_t FormId) {
    S = Current();
    List = FindList(H);
    Handle = H;
    if (List == nullptr) return EFI_NOT_FOUND;
    EFI_STATUS Status = ParseFormSets(*List, Sets);
    if (EFI_ERROR(Status)) return Status;
    for (auto &Candidate : Sets) {
      // Without a GUID the first form set that has a form is taken.
      if (Guid != nullptr && !SameGuid(Candidate.Guid, *Guid)) continue;
      if (Candidate.Forms.empty()) continue;
      FS = &Candidate;
      break;
    }
    if (FS == nullptr) return EFI_NOT_FOUND;
    // One past the last form stands for not found. Form id 0 asks for the first form.
    FormIndex = FS->Forms.size();
    for (size_t I = 0; I < FS->Forms.size(); I++)
      if (FormId == 0 || FS->Forms[I].Id == FormId) {
        FormIndex = I;
        break;
      }
    if (FormIndex == FS->Forms.size()) return EFI_NOT_FOUND;
    void *Interface = nullptr;
    if (List->Driver != nullptr &&
        !EFI_ERROR(S->P->BootServices()->HandleProtocol(List->Driver, &gEfiHiiConfigAccessProtocolGuid, &Interface)))
      Access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(Interface);
    LoadStores();
    // Registered after loading but before the first callbacks, since a driver may ask for the
    // browser's values in them and BrowserCallback serves the session opened last.
    S->Sessions.push_back(this);
    CallForm(EFI_BROWSER_ACTION_FORM_OPEN);
    // Comes after the stores are loaded, so a value handed back by the driver replaces the loaded
    // one. Such a value differs from Loaded and counts as a change.
    CallForm(EFI_BROWSER_ACTION_RETRIEVE);
    return EFI_SUCCESS;
  }

  // With neither GUID nor name the first store that holds a block of bytes is meant; otherwise
  // both must match. Name/value stores have no block and are passed over.
  Store *FindStore(const EFI_GUID *Guid, const CHAR16 *Name) {
    for (auto &St : FS->Stores) {
      if (St.Kind == EFI_IFR_VARSTORE_NAME_VALUE_OP) continue;
      if (Guid == nullptr && Name == nullptr) return &St;
      if (Guid != nullptr && SameGuid(St.Guid, *Guid) && Name != nullptr && St.Name == std::u16string(Name)) return &St;
    }
    return nullptr;
  }
};

namespace {

// Takes the place of a user while SendForm runs. When empty, SendForm just prints the form and
// leaves it.
std::function<void(FormSession &)> mSendFormScript;

// Tries the handles in order and runs the first that opens; the rest are not looked at. If none
// opens, the status of the last attempt is returned.
EFI_STATUS EFIAPI SendForm(const EFI_FORM_BROWSER2_PROTOCOL *, EFI_HII_HANDLE *Handles, UINTN HandleCount, EFI_GUID *FormSetGuid,
                           EFI_FORM_ID FormId, const EFI_SCREEN_DESCRIPTOR *, EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  if (Handles == nullptr || HandleCount == 0) return EFI_INVALID_PARAMETER;
  if (ActionRequest != nullptr) *ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (UINTN I = 0; I < HandleCount; I++) {
    auto Session = FormSession::Open(Handles[I], FormSetGuid, FormId, &Status);
    if (!Session) continue;
    if (mSendFormScript) {
      mSendFormScript(*Session);
    } else {
      std::u16string Text = ToUtf16(Session->Render());
      std::u16string Lines;
      for (char16_t C : Text) {
        // The console needs a carriage return to go back to the first column.
        if (C == u'\n') Lines.push_back(u'\r');
        Lines.push_back(C);
      }
      auto *Out = Current()->P->SystemTable()->ConOut;
      Out->OutputString(Out, const_cast<CHAR16 *>(Lines.c_str()));
    }
    // Read before Exit, so a request made during FORM_CLOSE does not replace the one that ended
    // the form.
    if (ActionRequest != nullptr) *ActionRequest = Session->LastActionRequest();
    Session->Exit();
    return EFI_SUCCESS;
  }
  return Status;
}

// Lets a driver read or replace the values of the session opened last, while that form is open. A
// write changes the edited copy and not Loaded, so it reaches storage with the next Submit.
EFI_STATUS EFIAPI BrowserCallback(const EFI_FORM_BROWSER2_PROTOCOL *, UINTN *ResultsDataSize, EFI_STRING ResultsData, BOOLEAN RetrieveData,
                                  const EFI_GUID *VariableGuid, const CHAR16 *VariableName) {
  if (ResultsDataSize == nullptr || (ResultsData == nullptr && *ResultsDataSize != 0)) return EFI_INVALID_PARAMETER;
  // GUID and name go together: both to name a store, neither for the default one.
  if ((VariableGuid == nullptr) != (VariableName == nullptr)) return EFI_INVALID_PARAMETER;
  State *S = Current();
  if (S->Sessions.empty()) return EFI_NOT_FOUND;
  Session &Open = *S->Sessions.back();
  Store *St = Open.FindStore(VariableGuid, VariableName);
  if (St == nullptr || St->Size == 0) return EFI_NOT_FOUND;
  if (RetrieveData) {
    std::u16string Text = BlockText(0, St->Size, St->Data.data());
    // In bytes, terminator included: 10 characters need 22. It is never below 2, so the null
    // buffer let through with size 0 ends in EFI_BUFFER_TOO_SMALL with the size to allocate, and
    // the copy is not reached.
    UINTN Needed = (Text.size() + 1) * sizeof(CHAR16);
    if (*ResultsDataSize < Needed) {
      *ResultsDataSize = Needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(ResultsData, Text.c_str(), Needed);
    *ResultsDataSize = Needed;
    return EFI_SUCCESS;
  }
  if (ResultsData == nullptr) return EFI_INVALID_PARAMETER;
  // The text is applied to a copy first: a malformed or oversized one
  // leaves the browser's values as they were.
  std::vector<uint8_t> Copy = St->Data;
  UINTN Size = Copy.size();
  EFI_STRING Progress = nullptr;
  EFI_STATUS Status = S->Routing.ConfigToBlock(&S->Routing, ResultsData, Copy.data(), &Size, &Progress);
  // EFI_BUFFER_TOO_SMALL here means that the text reaches beyond the store. Passed on, it would
  // tell the caller to enlarge a buffer, so it becomes EFI_INVALID_PARAMETER.
  if (EFI_ERROR(Status)) return Status == EFI_BUFFER_TOO_SMALL ? EFI_INVALID_PARAMETER : Status;
  St->Data = Copy;
  return EFI_SUCCESS;
}

// Checks style and type, finds the message in the handle's own strings and leaves drawing and
// answering to ShowPopup. UserSelection may be null.
EFI_STATUS EFIAPI CreatePopup(EFI_HII_POPUP_PROTOCOL *, EFI_HII_POPUP_STYLE Style, EFI_HII_POPUP_TYPE Type, EFI_HII_HANDLE HiiHandle,
                              EFI_STRING_ID Message, EFI_HII_POPUP_SELECTION *UserSelection) {
  if (Style > EfiHiiPopupStyleError || Type > EfiHiiPopupTypeYesNoCancel) return EFI_INVALID_PARAMETER;
  PackageList *L = FindList(HiiHandle);
  if (L == nullptr) return EFI_INVALID_PARAMETER;
  auto Text = LookupString(L, Message, DisplayLanguage(L));
  if (!Text) Text = LookupString(L, Message, "");
  if (!Text) return EFI_INVALID_PARAMETER;
  EFI_HII_POPUP_SELECTION Answer = ShowPopup(Style, Type, *Text);
  if (UserSelection != nullptr) *UserSelection = Answer;
  return EFI_SUCCESS;
}

}  // namespace

// Picks the language for a list's strings: the one set in the host state, else the PlatformLang
// variable, matched against what the list offers. If nothing matches, the list's first language is
// used, so a list with strings always gets one.
std::string DisplayLanguage(PackageList *L) {
  if (L == nullptr || L->Strings.empty()) return "";
  State *S = Current();
  std::string Wanted = S->Language;
  if (Wanted.empty() && S->P != nullptr) {
    char Buffer[64] = {};
    UINTN Size = sizeof(Buffer) - 1;
    if (!EFI_ERROR(S->P->RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid, nullptr, &Size, Buffer)))
      Wanted.assign(Buffer, strnlen(Buffer, Size));
  }
  // The whole tag, then with trailing subtags removed.
  for (std::string Tag = Wanted; !Tag.empty();) {
    if (StringPackage *P = L->FindLanguage(Tag)) return P->Language;
    size_t Cut = Tag.rfind('-');
    Tag = Cut == std::string::npos ? "" : Tag.substr(0, Cut);
  }
  return L->Strings.front().Language;
}

// Draws the box on the console, logs the message and answers at once instead of waiting for a
// user. Used by CreatePopup and for the browser's own messages.
EFI_HII_POPUP_SELECTION ShowPopup(EFI_HII_POPUP_STYLE Style, EFI_HII_POPUP_TYPE Type, const std::u16string &Message) {
  State *S = Current();
  static const char16_t *kStyles[] = {u"Info", u"Warning", u"Error"};
  static const char16_t *kButtons[] = {u"[Ok]", u"[Ok] [Cancel]", u"[Yes] [No]", u"[Yes] [No] [Cancel]"};
  // Values beyond the tables fall back to the first entry; this and the button row below are the
  // bounds checks for callers that did not test them.
  std::u16string Box = u"\r\n+-- " + std::u16string(kStyles[Style <= 2 ? Style : 0]) + u" --\r\n";
  std::u16string Line;
  for (char16_t C : Message) {
    if (C == u'\r') continue;
    if (C == u'\n') {
      Box += u"| " + Line + u"\r\n";
      Line.clear();
    } else {
      Line.push_back(C);
    }
  }
  // Writes the last line when no newline ended it. "a\nb" gives two rows, "a\n" gives one, and an
  // empty message still gets one empty row.
  if (!Line.empty() || Message.empty()) Box += u"| " + Line + u"\r\n";
  Box += u"+-- " + std::u16string(kButtons[Type <= 3 ? Type : 0]) + u"\r\n";
  if (S->P != nullptr) {
    auto *Out = S->P->SystemTable()->ConOut;
    Out->OutputString(Out, const_cast<CHAR16 *>(Box.c_str()));
  }
  S->PopupLog.push_back(ToUtf8(Message));
  bool YesNo = Type == EfiHiiPopupTypeYesNo || Type == EfiHiiPopupTypeYesNoCancel;
  // With nothing queued the answer is the agreeing one, Yes or Ok.
  EFI_HII_POPUP_SELECTION Answer = YesNo ? EfiHiiPopupSelectionYes : EfiHiiPopupSelectionOk;
  if (!S->PopupAnswers.empty()) {
    EFI_HII_POPUP_SELECTION Queued = S->PopupAnswers.front();
    // One queued answer is used up for each pop-up, even if it does not fit. An answer the buttons
    // do not offer, such as Cancel on a plain Ok box, is dropped and the default stands.
    S->PopupAnswers.erase(S->PopupAnswers.begin());
    bool Fits = (Queued == EfiHiiPopupSelectionOk && !YesNo) || (Queued == EfiHiiPopupSelectionCancel && Type != EfiHiiPopupTypeOk &&
                                                                  Type != EfiHiiPopupTypeYesNo) ||
                ((Queued == EfiHiiPopupSelectionYes || Queued == EfiHiiPopupSelectionNo) && YesNo);
    if (Fits) Answer = Queued;
  }
  return Answer;
}

// Fills in the two protocol tables and drops any script left from earlier, so a script must be set
// after this.
void InstallBrowser(State &S) {
  S.Browser = {SendForm, BrowserCallback};
  S.Popup = {EFI_HII_POPUP_PROTOCOL_REVISION, CreatePopup};
  mSendFormScript = nullptr;
}

}  // namespace hii

// ---- Host API -------------------------------------------------------------------

struct FormSession::Impl {
  // The address of Core is what the state's Sessions list holds. It stays fixed because Impl is
  // allocated once and owned by the FormSession.
  hii::Session Core;
};

FormSession::FormSession() : I(std::make_unique<Impl>()) {}
FormSession::~FormSession() {
  // Leaving without Exit: the session is no longer the browser's.
  auto &Open = hii::Current()->Sessions;
  // Needed so that BrowserCallback does not follow a pointer to a destroyed session. No FORM_CLOSE
  // is sent here; call Exit for that. After Exit the entry is gone already and this finds nothing.
  Open.erase(std::remove(Open.begin(), Open.end(), &I->Core), Open.end());
}

// Returns null on failure, with the reason in Status if the caller passed one.
std::unique_ptr<FormSession> FormSession::Open(EFI_HII_HANDLE Handle, const EFI_GUID *FormSetGuid, uint16_t FormId, EFI_STATUS *Status) {
  std::unique_ptr<FormSession> Session(new FormSession());
  EFI_STATUS Result = Session->I->Core.Open(Handle, FormSetGuid, FormId);
  if (Status != nullptr) *Status = Result;
  if (EFI_ERROR(Result)) return nullptr;
  return Session;
}

std::string FormSession::Render() const { return I->Core.Render(); }
uint16_t FormSession::CurrentForm() const { return I->Core.CurrentForm().Id; }

// Find sets Found in every case, and Change returns it when no statement was found. The four Set
// and Select methods all work this way.
EFI_STATUS FormSession::Set(const std::string &Prompt, const std::string &Value) {
  EFI_STATUS Found;
  hii::Statement *St = I->Core.Find(&Prompt, 0, Found);
  return I->Core.Change(St, Found, Value);
}
EFI_STATUS FormSession::Set(uint16_t QuestionId, const std::string &Value) {
  EFI_STATUS Found;
  hii::Statement *St = I->Core.Find(nullptr, QuestionId, Found);
  return I->Core.Change(St, Found, Value);
}
EFI_STATUS FormSession::Select(const std::string &Prompt) {
  EFI_STATUS Found;
  hii::Statement *St = I->Core.Find(&Prompt, 0, Found);
  return I->Core.Choose(St, Found);
}
EFI_STATUS FormSession::Select(uint16_t QuestionId) {
  EFI_STATUS Found;
  hii::Statement *St = I->Core.Find(nullptr, QuestionId, Found);
  return I->Core.Choose(St, Found);
}
EFI_STATUS FormSession::Submit() { return I->Core.Submit(); }
void FormSession::Discard() { I->Core.Discard(); }
void FormSession::Exit() { I->Core.Exit(); }
bool FormSession::Exited() const { return I->Core.Exited; }
EFI_BROWSER_ACTION_REQUEST FormSession::LastActionRequest() const { return I->Core.LastRequest; }

// Finds the question on any form of the set, hidden or not, unlike Set. An unknown id gives an
// empty text.
std::string FormSession::Value(uint16_t QuestionId) const {
  hii::Statement *St = I->Core.Question(QuestionId);
  return St == nullptr ? "" : I->Core.ValueText(*St);
}

// Gives a copy of the edited bytes, submitted or not. An empty name takes the first store, and an
// unknown one gives an empty result.
std::vector<uint8_t> FormSession::Store(const std::string &Name) const {
  for (auto &St : I->Core.FS->Stores)
    if (Name.empty() || ToUtf8(St.Name) == Name) return St.Data;
  return {};
}

bool FormSession::Changed() const { return I->Core.Changed(); }
std::vector<std::string> FormSession::Log() const { return I->Core.Log; }

// The script is called with the session SendForm has opened and stays in place until replaced or
// until InstallBrowser runs. SendForm calls Exit itself afterwards.
void HiiSetSendFormScript(std::function<void(FormSession &)> Script) { hii::mSendFormScript = std::move(Script); }
void HiiSetAnswerConsolePopups(bool Answer) { hii::Current()->AnswerConsolePopups = Answer; }

std::vector<std::string> HiiPopupMessages() { return hii::Current()->PopupLog; }
void HiiClearPopupMessages() { hii::Current()->PopupLog.clear(); }
// Answers are used in the order queued, one for each pop-up, including those the browser shows
// itself on checks and failed submits.
void HiiQueuePopupAnswer(EFI_HII_POPUP_SELECTION Selection) { hii::Current()->PopupAnswers.push_back(Selection); }

}  // namespace host
