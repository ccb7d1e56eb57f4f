// Cursor lists.
#include "emulation/kernel/zan_list.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace ostrel::zan {
namespace {

[[noreturn]] void assertion_failed(const char* what) {
  fprintf(stderr, "assertion failed: %s\n", what);
  abort();
}

_LINKED_LIST_ELEMENT* new_node() {
  return static_cast<_LINKED_LIST_ELEMENT*>(calloc(1, sizeof(_LINKED_LIST_ELEMENT)));
}

void unlink_node(_LINKED_LIST_ELEMENT* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

bool on_element(_LINKED_LIST* list) { return list->cursor != list->head && list->cursor != list->tail; }

}  // namespace

_LINKED_LIST* ZanCreateLinkedList() {
  auto* list = static_cast<_LINKED_LIST*>(calloc(1, sizeof(_LINKED_LIST)));
  _LINKED_LIST_ELEMENT* head = new_node();
  _LINKED_LIST_ELEMENT* tail = new_node();
  if (!list || !head || !tail) {
    free(list);
    free(head);
    free(tail);
    return nullptr;
  }
  head->next = tail;
  tail->prev = head;
  list->head = head;
  list->tail = tail;
  list->cursor = head;
  return list;
}

int ZanDestroyLinkedList(_LINKED_LIST* list) {
  if (!list) return 0;
  list->cursor = list->head->next;
  while (list->cursor != list->tail) ZanDeleteLinkedListElementAtCursor(list, 1);
  free(list->head);
  free(list->tail);
  free(list);
  return 1;
}

int ZanRewindLinkedList(_LINKED_LIST* list) {
  if (!list) return 0;
  list->cursor = list->head;
  return 1;
}

int ZanAdvanceLinkedListCursor(_LINKED_LIST* list) {
  if (!list) return 0;
  if (list->cursor->next) list->cursor = list->cursor->next;
  return list->cursor != list->tail;
}

int ZanRetardLinkedListCursor(_LINKED_LIST* list) {
  if (!list) return 0;
  if (list->cursor->prev) list->cursor = list->cursor->prev;
  return list->cursor != list->head;
}

void* ZanRetrieveLinkedListElementAtCursor(_LINKED_LIST* list) { return list ? list->cursor->baggage : nullptr; }

int ZanFindLinkedListElement(_LINKED_LIST* list, void* key, ZanListCompare compare) {
  if (!list) return 0;
  while (list->cursor->next) {
    list->cursor = list->cursor->next;
    if (list->cursor->baggage && compare(key, list->cursor->baggage) == 0) return 1;
  }
  return 0;
}

void* ZanFindAndRetrieveLinkedListElement(_LINKED_LIST* list, void* key, ZanListCompare compare) {
  if (!ZanFindLinkedListElement(list, key, compare)) return nullptr;
  return list->cursor->baggage;
}

void* ZanFindRetrieveAndDeleteLinkedListElement(_LINKED_LIST* list, void* key, ZanListCompare compare) {
  if (!ZanFindLinkedListElement(list, key, compare)) return nullptr;
  void* element = list->cursor->baggage;
  ZanDeleteLinkedListElementAtCursor(list, 0);
  return element;
}

int ZanDeleteLinkedListElementAtCursor(_LINKED_LIST* list, int free_element) {
  if (!list || !on_element(list)) return 0;
  _LINKED_LIST_ELEMENT* node = list->cursor;
  if (free_element) free(node->baggage);
  list->cursor = node->next;
  unlink_node(node);
  free(node);
  return 1;
}

int ZanIsLinkedListEmpty(_LINKED_LIST* list) { return !list || list->head->next == list->tail; }

int ZanIsLinkedListCursorAtEndOfList(_LINKED_LIST* list) { return !list || list->cursor == list->tail; }

int ZanIsLinkedListCursorAtStartOfList(_LINKED_LIST* list) { return !list || list->cursor == list->head; }

int InsertElement(_LINKED_LIST_ELEMENT* node, void* element) {
  if (!node) assertion_failed("NULL != ptr");
  if (!node->next) assertion_failed("NULL != ptr->next");
  _LINKED_LIST_ELEMENT* fresh = new_node();
  if (!fresh) return 0;
  fresh->baggage = element;
  fresh->prev = node;
  fresh->next = node->next;
  node->next->prev = fresh;
  node->next = fresh;
  return 1;
}

int ZanAddLinkedListElementAtHead(_LINKED_LIST* list, void* element) {
  return list ? InsertElement(list->head, element) : 0;
}

int ZanAddLinkedListElementAtTail(_LINKED_LIST* list, void* element) {
  return list ? InsertElement(list->tail->prev, element) : 0;
}

int ZanAddLinkedListElementAfterCursor(_LINKED_LIST* list, void* element) {
  if (!list || list->cursor == list->tail) return 0;
  return InsertElement(list->cursor, element);
}

int ZanAddLinkedListElementBeforeCursor(_LINKED_LIST* list, void* element) {
  if (!list || list->cursor == list->head) return 0;
  return InsertElement(list->cursor->prev, element);
}

int ZanAddLinkedListElementAfter(_LINKED_LIST* list, void* element, void* key, ZanListCompare compare) {
  if (!ZanFindLinkedListElement(list, key, compare)) return 0;
  return InsertElement(list->cursor, element);
}

int ZanAddLinkedListElementBefore(_LINKED_LIST* list, void* element, void* key, ZanListCompare compare) {
  if (!ZanFindLinkedListElement(list, key, compare)) return 0;
  return InsertElement(list->cursor->prev, element);
}

}  // namespace ostrel::zan
