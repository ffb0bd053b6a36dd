// Intrusive doubly linked circular lists with a head node.
#pragma once
#include "lib/base/Debug.h"
#include "lib/base/Settings.h"

// An empty list is a head linked to itself, so insertion and removal need no null checks at either
// end.
inline LIST_ENTRY *InitializeListHead(LIST_ENTRY *ListHead) {
  ListHead->ForwardLink = ListHead;
  ListHead->BackLink = ListHead;
  return ListHead;
}

inline BOOLEAN IsListEmpty(const LIST_ENTRY *ListHead) { return ListHead->ForwardLink == ListHead; }

inline LIST_ENTRY *InsertHeadList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead->ForwardLink;
  Entry->BackLink = ListHead;
  // In an empty list this link is the head itself, so the head's BackLink is set here too.
  Entry->ForwardLink->BackLink = Entry;
  ListHead->ForwardLink = Entry;
  return ListHead;
}

inline LIST_ENTRY *InsertTailList(LIST_ENTRY *ListHead, LIST_ENTRY *Entry) {
  Entry->ForwardLink = ListHead;
  // The old tail must be read before the head's BackLink is overwritten below.
  Entry->BackLink = ListHead->BackLink;
  Entry->BackLink->ForwardLink = Entry;
  ListHead->BackLink = Entry;
  return ListHead;
}

// Unlinks Entry and returns its successor.
inline LIST_ENTRY *RemoveEntryList(LIST_ENTRY *Entry) {
  // A self-linked node is an empty head or an entry that is in no list; neither can be removed.
  ASSERT(Entry->ForwardLink != Entry);
  LIST_ENTRY *Next = Entry->ForwardLink;
  Next->BackLink = Entry->BackLink;
  Entry->BackLink->ForwardLink = Next;
  return Next;
}

// Yields the head itself when the list is empty; test the result with IsNull before using it as an
// entry.
inline LIST_ENTRY *GetFirstNode(const LIST_ENTRY *List) { return List->ForwardLink; }
inline LIST_ENTRY *GetNextNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->ForwardLink; }
inline LIST_ENTRY *GetPreviousNode(const LIST_ENTRY *, const LIST_ENTRY *Node) { return Node->BackLink; }
inline BOOLEAN IsNull(const LIST_ENTRY *List, const LIST_ENTRY *Node) { return List == Node; }
inline BOOLEAN IsNodeAtEnd(const LIST_ENTRY *List, const LIST_ENTRY *Node) { return !IsNull(List, Node) && List->BackLink == Node; }

// Moves every entry of Source to the tail of Destination; Source ends empty.
inline VOID ListSpliceTail(LIST_ENTRY *Destination, LIST_ENTRY *Source) {
  // Without this exit the Source head itself would be linked into Destination.
  if (IsListEmpty(Source)) {
    return;
  }
  LIST_ENTRY *First = Source->ForwardLink;
  LIST_ENTRY *Last = Source->BackLink;
  First->BackLink = Destination->BackLink;
  Destination->BackLink->ForwardLink = First;
  Last->ForwardLink = Destination;
  Destination->BackLink = Last;
  InitializeListHead(Source);
}

inline UINTN ListLength(const LIST_ENTRY *List) {
  UINTN Count = 0;
  for (const LIST_ENTRY *Node = List->ForwardLink; Node != List; Node = Node->ForwardLink) {
    Count++;
    // Catches links that never lead back to the head; 999,999 entries is the longest count that
    // passes.
    ASSERT(Count < PcdMaximumLinkedListLength);
  }
  return Count;
}

// Walks a list; the body may remove the current entry because its
// successor is read first.
#define LIST_FOR_EACH(Entry, ListHead) for ((Entry) = (ListHead)->ForwardLink; (Entry) != (ListHead); (Entry) = (Entry)->ForwardLink)
// Use this form when the body frees or relinks Entry, as LIST_FOR_EACH reads its ForwardLink after
// the body. NextEntry must stay in the list.
#define LIST_FOR_EACH_SAFE(Entry, NextEntry, ListHead) \
  for ((Entry) = (ListHead)->ForwardLink, (NextEntry) = (Entry)->ForwardLink; (Entry) != (ListHead); (Entry) = (NextEntry), (NextEntry) = (Entry)->ForwardLink)
