// Cursor lists: a doubly linked list with two sentinels (head and tail,
// whose baggage is null) and a cursor. Not synchronised: users hold their
// own lock. Every operation returns 0 (or null) for a null list.
#pragma once

namespace ostrel::zan {

struct _LINKED_LIST_ELEMENT {
  _LINKED_LIST_ELEMENT* next;
  _LINKED_LIST_ELEMENT* prev;
  void* baggage;  // the caller's element; null in the sentinels
};

struct _LINKED_LIST {
  _LINKED_LIST_ELEMENT* head;
  _LINKED_LIST_ELEMENT* tail;
  _LINKED_LIST_ELEMENT* cursor;
};

// compare(key, element) returns 0 for a match.
using ZanListCompare = int (*)(void* key, void* element);

// Elements that a deleting operation frees are released with free().
_LINKED_LIST* ZanCreateLinkedList();
int ZanDestroyLinkedList(_LINKED_LIST* list);
int ZanRewindLinkedList(_LINKED_LIST* list);
int ZanAdvanceLinkedListCursor(_LINKED_LIST* list);
int ZanRetardLinkedListCursor(_LINKED_LIST* list);
void* ZanRetrieveLinkedListElementAtCursor(_LINKED_LIST* list);
int ZanFindLinkedListElement(_LINKED_LIST* list, void* key, ZanListCompare compare);
void* ZanFindAndRetrieveLinkedListElement(_LINKED_LIST* list, void* key, ZanListCompare compare);
void* ZanFindRetrieveAndDeleteLinkedListElement(_LINKED_LIST* list, void* key, ZanListCompare compare);
int ZanDeleteLinkedListElementAtCursor(_LINKED_LIST* list, int free_element);
int ZanIsLinkedListEmpty(_LINKED_LIST* list);
int ZanIsLinkedListCursorAtEndOfList(_LINKED_LIST* list);
int ZanIsLinkedListCursorAtStartOfList(_LINKED_LIST* list);
int ZanAddLinkedListElementAtHead(_LINKED_LIST* list, void* element);
int ZanAddLinkedListElementAtTail(_LINKED_LIST* list, void* element);
int ZanAddLinkedListElementAfterCursor(_LINKED_LIST* list, void* element);
int ZanAddLinkedListElementBeforeCursor(_LINKED_LIST* list, void* element);
int ZanAddLinkedListElementAfter(_LINKED_LIST* list, void* element, void* key, ZanListCompare compare);
int ZanAddLinkedListElementBefore(_LINKED_LIST* list, void* element, void* key, ZanListCompare compare);
// The insertion step: a new node between node and node->next. A null node
// or a null node->next is a programming error and aborts.
int InsertElement(_LINKED_LIST_ELEMENT* node, void* element);

}  // namespace ostrel::zan
