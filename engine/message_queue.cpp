#include "engine/message_queue.h"

#include "platform/os/threads.h"

CMessageQueue::~CMessageQueue() {
  while (CObject* m = RemoveHead()) DeleteElement(m);
}

void CMessageQueue::Init(DWORD thread, UINT message) {
  CScopedLock lock(*this);
  owner_thread_ = thread != 0 ? thread : GetCurrentThreadId();
  wake_message_ = message;
  enabled_ = TRUE;
}

BOOL CMessageQueue::Post(CMessage* message) {
  if (message == nullptr) return FALSE;
  CScopedLock lock(*this);
  if (!enabled_) {
    if (message->AutoDelete) DeleteElement(message);
    return FALSE;
  }
  CObList::AddTail(message);
  if (!wake_posted_) ::PostThreadMessage(owner_thread_, wake_message_, 0, 0);
  wake_posted_ = TRUE;
  return TRUE;
}

void CMessageQueue::PostBatch(const std::vector<CMessage*>& messages) {
  if (messages.empty()) return;
  CScopedLock lock(*this);
  for (CMessage* message : messages) {
    if (message == nullptr) continue;
    if (!enabled_) {
      if (message->AutoDelete) DeleteElement(message);
      continue;
    }
    CObList::AddTail(message);
  }
  if (enabled_ && !IsEmpty() && !wake_posted_) {
    ::PostThreadMessage(owner_thread_, wake_message_, 0, 0);
    wake_posted_ = TRUE;
  }
}

CMessage* CMessageQueue::Fetch() {
  CScopedLock lock(*this);
  if (!enabled_) return nullptr;
  auto* message = static_cast<CMessage*>(RemoveHead());
  if (IsEmpty()) wake_posted_ = FALSE;
  return message;
}

std::size_t CMessageQueue::FetchBatch(std::vector<CMessage*>& out, std::size_t most) {
  CScopedLock lock(*this);
  if (!enabled_) return 0;
  std::size_t moved = 0;
  while (moved < most) {
    auto* message = static_cast<CMessage*>(RemoveHead());
    if (message == nullptr) break;
    out.push_back(message);
    ++moved;
  }
  if (IsEmpty()) wake_posted_ = FALSE;
  return moved;
}
