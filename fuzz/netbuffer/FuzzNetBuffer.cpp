// Packet buffer operations from a byte code: buffers are allocated, cloned,
// duplicated, cut into fragments, grown, trimmed, wrapped around external
// memory and joined from lists, with lengths and offsets taken from the
// input. Each live buffer has a flat std::vector model of its data; after
// every operation the buffer's views must hold exactly the model's bytes.
// External memory must be handed back exactly once, after its last view,
// and nothing may be left in pool memory at the end of a run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "lib/base/Alloc.h"
#include "lib/base/Globals.h"
#include "network/lib/NetBuffer.h"
#include "platform/core/Platform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The do/while wrapper makes the check a single statement, so it can stand in an unbraced if/else.
// The failed condition's own text becomes part of the message.
#define CHECK(c)  \
  do {            \
    if (!(c)) {   \
      fuzz::Fail("model mismatch: " #c); \
    }             \
  } while (0)

struct Reader {
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
  bool More() const { return At < Size; }
  // Past the end of the input this returns 0, so an operation cut short still gets all its
  // arguments and runs to its end.
  uint8_t U8() { return At < Size ? Data[At++] : 0; }
  uint32_t U16() { return uint32_t(U8()) << 8 | U8(); }
  // Mostly small lengths, sometimes anything (including wrap-around values).
  uint32_t Length() {
    uint8_t K = U8();
    if (K < 0xF0) {
      return K;
    }
    if (K < 0xFC) {
      return U16();
    }
    // Unsigned wrap-around is intended here. With a following byte of 0, K = 0xFC gives
    // 0xFFFFFFFF, 0xFD gives 0x80000000, 0xFE gives 1 and 0xFF gives 0x80000002. With K = 0xFC and
    // a following byte of 5 the sum wraps to 4.
    return 0xFFFFFFFFu - (K & 3) * 0x7FFFFFFFu + U8();
  }
};

// External memory handed to NetBufferFromExternal / NetBufferFromList.
struct External {
  // Buffer views point into these blocks, so they must outlive every buffer made over them.
  std::vector<Bytes> Blocks;
  std::vector<NET_BUFFER *> Held;  // list members released with it
  int Freed = 0;
  bool Attached = false;  // a buffer was made over it
};

// Counts its calls, so a second hand-back fails at once. Clearing Held lets the end of the run see
// that the list members were released too.
VOID EFIAPI ExternalFree(VOID *Arg) {
  auto *E = static_cast<External *>(Arg);
  E->Freed++;
  CHECK(E->Freed == 1);
  for (NET_BUFFER *B : E->Held) {
    NetBufferRelease(B);
  }
  E->Held.clear();
}

// Holds one reference to Buf, given up by the release operation or at the end of the run.
struct Live {
  NET_BUFFER *Buf;
  Bytes Model;
};

void Verify(const Live &L) {
  NET_BUFFER *B = L.Buf;
  CHECK(B->Signature == NET_BUF_SIGNATURE);
  CHECK(B->TotalSize == L.Model.size());
  UINT32 Sum = 0;
  for (UINT32 I = 0; I < B->BlockOpNum; I++) {
    const NET_BLOCK_VIEW &V = B->BlockOp[I];
    // Each view must lie inside its block, and its stored size must match its pointers. The sizes
    // together must give TotalSize.
    CHECK(V.BlockHead <= V.Head && V.Head <= V.Tail && V.Tail <= V.BlockTail);
    CHECK(UINT32(V.Tail - V.Head) == V.Size);
    Sum += V.Size;
  }
  CHECK(Sum == B->TotalSize);
  // One byte more than the buffer holds is asked for. The copy must stop at the real end and leave
  // the last 0xA5 in place.
  Bytes Out(L.Model.size() + 1, 0xA5);
  UINT32 Got = NetBufferCopyOut(B, 0, UINT32(L.Model.size() + 1), Out.data());
  CHECK(Got == L.Model.size());
  CHECK(L.Model.empty() || memcmp(Out.data(), L.Model.data(), L.Model.size()) == 0);
  CHECK(Out[L.Model.size()] == 0xA5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzz::BeginInput();
  std::vector<std::unique_ptr<External>> Externals;
  std::vector<Live> Bufs;
  Reader R{Data, Size};
  uint8_t Fill = 1;
  // The pointer leads into Bufs and is good only until Add, whose push_back may move the elements.
  auto Pick = [&]() -> Live * { return Bufs.empty() ? nullptr : &Bufs[R.U8() % Bufs.size()]; };
  auto Add = [&](NET_BUFFER *B, Bytes Model) {
    Bufs.push_back({B, std::move(Model)});
    Verify(Bufs.back());
  };

  int Ops = 0;
  // The cap bounds the run time, since every live buffer is verified after each operation.
  while (R.More() && Ops++ < 200) {
    uint8_t Op = R.U8() % 13;
    // At 24 live buffers any operation becomes a release, which keeps the set from growing
    // further.
    if (Bufs.size() >= 24 && Op != 1) {
      Op = 1;
    }
    // Operations 0 and 9 build a buffer from nothing, so they pick none and use up no input byte
    // for it.
    Live *L = Op == 0 || Op == 9 ? nullptr : Pick();
    if (L == nullptr && Op != 0 && Op != 9) {
      continue;
    }
    switch (Op) {
      case 0: {  // allocate
        uint32_t Len = R.Length() & 0xFFFF;
        NET_BUFFER *B = NetBufferAllocate(Len);
        if (B != nullptr) {
          // The length asked for is only capacity. A new buffer holds no data, so its model starts
          // empty.
          CHECK(B->TotalSize == 0);
          Add(B, {});
        }
        break;
      }
      case 1: {  // release
        NetBufferRelease(L->Buf);
        *L = Bufs.back();
        Bufs.pop_back();
        break;
      }
      case 2: {  // clone
        NET_BUFFER *B = NetBufferClone(L->Buf);
        if (B != nullptr) {
          Bytes M = L->Model;
          Add(B, std::move(M));
        }
        break;
      }
      case 3: {  // duplicate
        uint32_t Head = R.Length() & 0xFFF;
        NET_BUFFER *B = NetBufferDuplicate(L->Buf, nullptr, Head);
        if (B != nullptr) {
          // A duplicate has its own storage even if its source is shared, so a later space
          // allocation may write to it.
          CHECK(!NetBufferIsShared(B));
          Bytes M = L->Model;
          Add(B, std::move(M));
        }
        break;
      }
      case 4: {  // fragment
        uint32_t Off = R.Length(), Len = R.Length(), Head = R.Length() & 0xFFF;
        NET_BUFFER *B = NetBufferFragment(L->Buf, Off, Len, Head);
        // The sum is taken in 64 bits. Off = 0xFFFFFFFF with Len = 2 would wrap to 1 in 32 bits
        // and seem to be inside.
        bool Inside = Len != 0 && uint64_t(Off) + Len <= L->Model.size();
        // A refusal is accepted for a range inside the data too; only success for an empty or
        // outside range is an error.
        CHECK(B == nullptr || Inside);
        if (B != nullptr) {
          Bytes M(L->Model.begin() + Off, L->Model.begin() + Off + Len);
          Add(B, std::move(M));
        }
        break;
      }
      case 5: {  // allocate space
        uint32_t Len = R.Length();
        bool FromHead = R.U8() & 1;
        UINT32 Before = L->Buf->TotalSize;
        UINT8 *Space = NetBufferAllocateSpace(L->Buf, Len, FromHead);
        if (Space == nullptr) {
          // A refused request must change nothing, so the model stays as it is.
          CHECK(L->Buf->TotalSize == Before);
          break;
        }
        CHECK(Len != 0 && L->Buf->TotalSize == Before + Len);
        // The space is one run; write it only when nobody else sees the data.
        if (!NetBufferIsShared(L->Buf)) {
          memset(Space, Fill++, Len);
        }
        // The model takes the bytes from the space itself, which also covers a shared buffer,
        // where nothing was written.
        Bytes New(Space, Space + Len);
        if (FromHead) {
          CHECK(NetBufferByteAt(L->Buf, 0, nullptr) == Space);
          L->Model.insert(L->Model.begin(), New.begin(), New.end());
        } else {
          CHECK(NetBufferByteAt(L->Buf, Before, nullptr) == Space);
          L->Model.insert(L->Model.end(), New.begin(), New.end());
        }
        break;
      }
      case 6: {  // trim
        uint32_t Len = R.Length();
        bool FromHead = R.U8() & 1;
        UINT32 Cut = NetBufferTrim(L->Buf, Len, FromHead);
        // Trimming more than there is removes everything: Len = 10 on 4 bytes must return 4.
        CHECK(Cut == std::min<uint64_t>(Len, L->Model.size()));
        if (FromHead) {
          L->Model.erase(L->Model.begin(), L->Model.begin() + Cut);
        } else {
          L->Model.resize(L->Model.size() - Cut);
        }
        break;
      }
      case 7: {  // copy out a range
        uint32_t Off = R.Length(), Len = R.Length() & 0xFFFF;
        Bytes Out(Len + 1, 0x5A);
        UINT32 Got = NetBufferCopyOut(L->Buf, Off, Len, Out.data());
        // With 10 bytes of data, Off = 8 and Len = 5, two bytes are expected and Out[2] must keep
        // its 0x5A. An offset at or past the end gives 0.
        uint64_t Expect = Off >= L->Model.size() ? 0 : std::min<uint64_t>(Len, L->Model.size() - Off);
        CHECK(Got == Expect);
        CHECK(Got == 0 || memcmp(Out.data(), L->Model.data() + Off, Got) == 0);
        CHECK(Out[Got] == 0x5A || Got == Len);
        break;
      }
      case 8: {  // byte at
        uint32_t Off = R.Length();
        // This start value is never below BlockOpNum, so the check further down fails if a
        // successful call leaves Index unset.
        UINT32 Index = 0xFFFFFFFF;
        UINT8 *At = NetBufferByteAt(L->Buf, Off, &Index);
        CHECK((At != nullptr) == (Off < L->Model.size()));
        if (At != nullptr) {
          CHECK(*At == L->Model[Off]);
          CHECK(Index < L->Buf->BlockOpNum);
        }
        break;
      }
      case 9: {  // wrap external fragments
        auto E = std::make_unique<External>();
        uint32_t Count = R.U8() % 6;
        std::vector<NET_EXT_FRAGMENT> Table;
        Bytes Model;
        for (uint32_t I = 0; I < Count; I++) {
          Bytes Block(R.Length() & 0x3FF);
          for (auto &C : Block) {
            C = Fill++;
          }
          Model.insert(Model.end(), Block.begin(), Block.end());
          E->Blocks.push_back(std::move(Block));
        }
        // The table is filled only once all blocks are in their final place, so its pointers stay
        // good.
        for (auto &Block : E->Blocks) {
          Table.push_back({UINT32(Block.size()), Block.empty() ? nullptr : Block.data()});
        }
        uint32_t Head = R.Length() & 0xFFF, HeadLen = R.Length() & 0xFFF;
        // A copy of the table shows whether the call altered the caller's entries.
        auto Saved = Table;
        NET_BUFFER *B = NetBufferFromExternal(Table.empty() ? nullptr : Table.data(), Count, Head, HeadLen,
                                              ExternalFree, E.get());
        for (size_t I = 0; I < Table.size(); I++) {
          CHECK(Table[I].Len == Saved[I].Len && Table[I].Data == Saved[I].Data);
        }
        if (B != nullptr) {
          CHECK(E->Freed == 0);
          E->Attached = true;
          Add(B, std::move(Model));
        }
        // Kept even when no buffer was made, so the end of the run can check that the free
        // callback did not run. The unique_ptr keeps the address given to the callback fixed while
        // Externals grows.
        Externals.push_back(std::move(E));
        break;
      }
      case 10: {  // to external
        UINT32 Room = R.U8() % 8;
        // The extra element gives Out.data() a real address even when Room is 0.
        std::vector<NET_EXT_FRAGMENT> Out(Room + 1);
        UINT32 Count = Room;
        EFI_STATUS Status = NetBufferToExternal(L->Buf, Out.data(), &Count);
        if (Status == EFI_BUFFER_TOO_SMALL) {
          // When the table is too small, the count must come back unchanged.
          CHECK(Count == Room);
          break;
        }
        CHECK(Status == EFI_SUCCESS && Count <= Room);
        Bytes Joined;
        for (UINT32 I = 0; I < Count; I++) {
          CHECK(Out[I].Len != 0);
          Joined.insert(Joined.end(), Out[I].Data, Out[I].Data + Out[I].Len);
        }
        CHECK(Joined == L->Model);
        break;
      }
      case 11: {  // reserve
        uint32_t Len = R.Length();
        UINT32 Before = L->Buf->TotalSize;
        // Any length may come here, far too large ones included. The data must stay the same,
        // which the Verify loop after the switch confirms.
        NetBufferReserve(L->Buf, Len);
        CHECK(L->Buf->TotalSize == Before);
        break;
      }
      case 12: {  // one buffer over a list of private copies (the list's
                  // members are owned by it alone, as reassembled pieces are)
        auto E = std::make_unique<External>();
        LIST_ENTRY List;
        InitializeListHead(&List);
        Bytes Model;
        uint32_t Count = R.U8() % 4 + 1;
        for (uint32_t I = 0; I < Count && !Bufs.empty(); I++) {
          Live *M = Pick();
          NET_BUFFER *C = NetBufferDuplicate(M->Buf, nullptr, R.U8() & 0x1F);
          if (C == nullptr) {
            continue;
          }
          InsertTailList(&List, &C->Link);
          // Held records who must release the copy: ExternalFree once a buffer exists over the
          // list, or the failure branch below.
          E->Held.push_back(C);
          Model.insert(Model.end(), M->Model.begin(), M->Model.end());
        }
        uint32_t Head = R.Length() & 0xFFF, HeadLen = R.Length() & 0xFFF;
        NET_BUFFER *B = NetBufferFromList(&List, Head, HeadLen, ExternalFree, E.get());
        if (B != nullptr) {
          CHECK(E->Freed == 0);
          E->Attached = true;
          Add(B, std::move(Model));
        } else {
          CHECK(E->Freed == 0);
          // Without a buffer the callback never runs, so the copies are released here.
          for (NET_BUFFER *C : E->Held) {
            NetBufferRelease(C);
          }
          E->Held.clear();
        }
        Externals.push_back(std::move(E));
        break;
      }
    }
    // All buffers are checked, not just the one operated on, because clones can share storage and
    // a change through one must not show in another.
    for (auto &B : Bufs) {
      Verify(B);
    }
  }

  // The remaining references must go first, since the last view of each external block triggers
  // the callback counted below.
  for (auto &B : Bufs) {
    NetBufferRelease(B.Buf);
  }
  for (auto &E : Externals) {
    // Memory that a buffer was made over is handed back once; after a refused wrap the callback
    // must not have run at all.
    CHECK(E->Freed == (E->Attached ? 1 : 0));
    CHECK(E->Held.empty());
  }
  fuzz::EndInput();
  return 0;
}
